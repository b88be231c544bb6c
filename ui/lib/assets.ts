// Service asset addresses load only over https: plain http is upgraded, anything else is missing.
export function httpsAsset(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  const u = url.startsWith('http://') ? 'https://' + url.slice('http://'.length) : url;
  return u.startsWith('https://') ? u : null;
}
