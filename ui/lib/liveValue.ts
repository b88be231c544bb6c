// Keeps a text field's state equal to what the field holds. `bind:value` hears keystrokes
// only; a field emptied by a script, by WebDriver's clear or by assistive technology fires a
// change, a blur or nothing at all, and a form would then submit text that is no longer there.

type Sync = (value: string) => void;

const valueProperty = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!;

export function liveValue(node: HTMLInputElement, sync: Sync) {
  let report = sync;
  const take = () => report(valueProperty.get!.call(node));
  // A script's assignment to `value` passes through here too.
  Object.defineProperty(node, 'value', {
    configurable: true,
    get: () => valueProperty.get!.call(node),
    set: (v: string) => {
      valueProperty.set!.call(node, v);
      take();
    },
  });
  const events = ['input', 'change', 'blur'] as const;
  for (const e of events) node.addEventListener(e, take);
  return {
    update(next: Sync) { report = next; },
    destroy() {
      for (const e of events) node.removeEventListener(e, take);
      delete (node as { value?: string }).value;
    },
  };
}
