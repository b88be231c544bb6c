// Pictures named by the service load only over https or from the page's own files: "http://"
// becomes "https://", a root-relative path stays on the app's origin, anything else is missing.
export function assetUrl(url: string | null | undefined): string | null {
  if (typeof url !== 'string' || url === '') return null;
  if (url.startsWith('https://')) return url;
  if (url.startsWith('http://')) return 'https://' + url.slice('http://'.length);
  // "//host/x" would leave the origin; "/\host" is read the same way by URL parsers.
  if (url.startsWith('/') && !url.startsWith('//') && !url.startsWith('/\\')) return url;
  return null;
}
