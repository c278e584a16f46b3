// Links from outside content (feeds, articles) open in the system browser,
// never in a view that holds the bridge. Only http and https go out.

/** True for an absolute http or https address. */
export function isWebUrl(url: string | null | undefined): url is string {
  if (!url) return false;
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}

/**
 * Hands the address to the system browser: the shell turns a new-window
 * request into the system opener. Rejects for anything but http(s).
 */
export async function openInBrowser(url: string): Promise<void> {
  if (!isWebUrl(url)) throw new Error(`Only http and https links can be opened: ${url}`);
  window.open(url, "_blank", "noopener,noreferrer");
}
