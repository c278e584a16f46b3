// Site icons by host, shared by the feed reader and the clip rows (a module
// of its own, so the library's first frame does not bring the feed views).

export const FAVICON_HOST = "www.google.com";

export function faviconUrl(host: string): string {
  return `https://${FAVICON_HOST}/s2/favicons?domain=${encodeURIComponent(host)}&sz=32`;
}
