import { CONTROL } from './focus';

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

/**
 * A tab panel: while it holds nothing that takes the Tab key ("Nobody is blocked"), the panel itself
 * is in the Tab order, so Tab from its tab goes into it rather than past it.
 */
export function tabPanel(node: HTMLElement) {
  const mark = () => {
    const inside = [...node.querySelectorAll<HTMLElement>(CONTROL)].some((el) => el.tabIndex >= 0 && !el.matches(':disabled'));
    // Kept able to hold the focus it has when its content arrives.
    const want = inside ? '-1' : '0';
    if (node.getAttribute('tabindex') !== want) node.setAttribute('tabindex', want);
  };
  mark();
  const watch = new MutationObserver(mark);
  watch.observe(node, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'tabindex'] });
  return { destroy() { watch.disconnect(); } };
}
