/** Writes text to the system clipboard through the web view. */
export async function copyText(text: string): Promise<void> {
  if (!navigator.clipboard?.writeText) throw new Error('The clipboard is not available');
  await navigator.clipboard.writeText(text);
}

/**
 * Writes text that is still being fetched. The web view allows a clipboard write only while the
 * click is being handled, so the write starts at once with the text as a pending item; a failed
 * fetch is answered with its own error.
 */
export async function copyPendingText(text: Promise<string>): Promise<void> {
  const clipboard = navigator.clipboard;
  if (typeof ClipboardItem === 'undefined' || !clipboard?.write) {
    await copyText(await text);
    return;
  }
  const written = clipboard.write([new ClipboardItem({ 'text/plain': text.then((t) => new Blob([t], { type: 'text/plain' })) })]);
  const [fetched] = await Promise.allSettled([text]);
  if (fetched.status === 'rejected') {
    written.catch(() => {});
    throw fetched.reason;
  }
  await written;
}
