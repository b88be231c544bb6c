// Keeps a text field's state equal to what the field holds. `bind:value` hears keystrokes
// only; a field emptied by a script, by WebDriver's clear or by assistive technology fires a
// change, a blur or nothing at all, and a form would then submit text that is no longer there
// (or a list stay filtered by it).

type Sync = (value: string) => void;
type TextControl = HTMLInputElement | HTMLTextAreaElement;

export function liveValue(node: TextControl, sync: Sync) {
  let report = sync;
  const proto = node instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const valueProperty = Object.getOwnPropertyDescriptor(proto, 'value')!;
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
