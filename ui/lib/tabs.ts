// Keys of a tab list: Arrow Right and Arrow Left move to the next and previous tab (wrapping),
// Home and End to the first and last; the tab reached is selected and takes the focus. Only
// the selected tab is in the tab order, so the list costs one tab stop.
export function tabListKey(e: KeyboardEvent, list: HTMLElement, current: number, select: (index: number) => void): void {
  const count = list.querySelectorAll('[role="tab"]').length;
  let next = -1;
  if (e.key === 'ArrowRight') next = (current + 1) % count;
  else if (e.key === 'ArrowLeft') next = (current - 1 + count) % count;
  else if (e.key === 'Home') next = 0;
  else if (e.key === 'End') next = count - 1;
  if (next < 0 || count === 0) return;
  e.preventDefault();
  select(next);
  queueMicrotask(() => list.querySelectorAll<HTMLElement>('[role="tab"]')[next]?.focus());
}
