// Links from outside content (feeds, articles) open in the user's chosen
// browser, never in a view that holds the bridge. Only http and https go out.

import { commands } from "../ipc/bridge";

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
 * Opens the address with the browser and profile of the settings (the core
 * checks the address again). Rejects for anything but http(s), and with the
 * core's text when no browser could be started.
 */
export async function openInBrowser(url: string): Promise<void> {
  if (!isWebUrl(url)) throw new Error(`Only http and https links can be opened: ${url}`);
  const opened = await commands.openUrlInBrowser(url);
  if (opened.status === "error") throw new Error(opened.error);
}
