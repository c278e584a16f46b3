// Links from outside content (feeds, articles) open in the user's chosen
// browser, never in a view that holds the bridge. Only http and https go out.
// When no browser takes an address the user is told so in plain words,
// whichever way it was opened: by a command of this page, or by the core for
// this window (a menu's page, a link the window handed on).

import { t } from "../i18n/i18n";
import { commands, safeListen, windowLabel, type Unlisten } from "../ipc/bridge";
import { toast } from "./toast";

/** The event the core sends when it could not open an address for a window. */
export const OPEN_URL_FAILED_EVENT = "open-url-failed";

export interface OpenUrlFailed {
  url: string;
  error: string;
  windowLabel: string;
}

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

function textOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : JSON.stringify(e);
}

/**
 * The browser opener's own failures: every text of the core's opener starts
 * so ("Failed to open URL: …", "Failed to open URL with {browser}: …").
 */
export function isOpenerFailure(error: unknown): boolean {
  return textOf(error).startsWith("Failed to open URL");
}

/** What the user reads when `address` could not be opened. */
export function openFailedText(address: string | null | undefined): string {
  return address ? t("shell.openFailed", { address }) : t("shell.openFailedNoAddress");
}

/**
 * The text for a failed open command: the user's words for the opener's
 * failures (the core's text goes to the console), any other failure (a clip
 * that is gone, the application exiting) as it is.
 */
export function openFailureText(address: string | null | undefined, error: unknown): string {
  if (!isOpenerFailure(error)) return textOf(error);
  console.error("Failed to open link:", textOf(error));
  return openFailedText(address);
}

/**
 * Opens the address with the browser and profile of the settings (the core
 * checks the address again). Rejects for anything but http(s), and with the
 * user's words when no browser could open it.
 */
export async function openInBrowser(url: string): Promise<void> {
  if (!isWebUrl(url)) throw new Error(`Only http and https links can be opened: ${url}`);
  const opened = await commands.openUrlInBrowser(url);
  if (opened.status === "error") throw new Error(openFailureText(url, opened.error));
}

/** Shows this window's failed opens that the core reports; returns the unsubscribe. */
export function showOpenFailures(label: string = windowLabel()): Unlisten {
  return safeListen<OpenUrlFailed>(OPEN_URL_FAILED_EVENT, (p) => {
    if (!p || p.windowLabel !== label) return;
    console.error("Failed to open link:", p.error);
    toast.error(openFailedText(typeof p.url === "string" ? p.url : null));
  });
}
