// Web pages the settings and the first-run guide link to. They open in the
// browser chosen in the settings, and only when they are plain web addresses:
// whatever builds the address, nothing else reaches the opener.

import { commands } from "../ipc/bridge";
import { isWebUrl, openFailureText } from "../ui/openExternal";
import { toast } from "../ui/toast";

const env = import.meta.env as Record<string, string | undefined>;

// The same pages as the application menu's Help items (src/menu/menu.cpp);
// a build may point them elsewhere.
export const FEEDBACK_URL = env.VITE_FARROWLUNE_FEEDBACK_URL || "https://farrowlune.app/feedback";
export const EXTENSION_URL = env.VITE_FARROWLUNE_EXTENSION_URL || "https://farrowlune.app/extension";
export const TERMS_URL = env.VITE_FARROWLUNE_TERMS_URL || "https://farrowlune.app/terms";

/** Opens a web page; true when the browser was asked to show it. A failure is shown as a toast. */
export async function openExternalLink(url: string): Promise<boolean> {
  if (!isWebUrl(url)) {
    console.error("Refused to open a link that is not a web address:", url);
    return false;
  }
  try {
    const r = await commands.openUrlInBrowser(url);
    if (r.status === "error") {
      toast.error(openFailureText(url, r.error));
      return false;
    }
    return true;
  } catch (e) {
    console.error("Failed to open link:", e);
    toast.error(openFailureText(url, e));
    return false;
  }
}
