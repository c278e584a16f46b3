// Links inside an article never navigate the reader's window: a click is
// always cancelled, and only an absolute http(s) address goes out, through
// the core's opener (which applies the user's browser choice).

import { commands } from "../ipc/bridge";
import { openFailureText } from "../ui/openExternal";

/** The address re-serialised when it is absolute http(s); null otherwise. */
export function webAddress(href: string | null | undefined): string | null {
  if (!href) return null;
  try {
    const u = new URL(href.trim());
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}

/** Opens a link of a clip's article in the browser; rejects with the text to show. */
export async function openArticleLink(clipId: number, href: string | null | undefined): Promise<boolean> {
  const url = webAddress(href);
  if (!url) return false;
  const r = await commands.openUrlWithClipContext(clipId, url);
  if (r.status === "error") throw new Error(openFailureText(url, r.error));
  return true;
}

/** The link a click or key activation landed on inside `root`, if any. */
export function linkAt(target: EventTarget | null, root: Element): HTMLAnchorElement | null {
  const el = target instanceof Element ? target : target instanceof Node ? target.parentElement : null;
  const a = el?.closest?.("a");
  return a && root.contains(a) ? (a as HTMLAnchorElement) : null;
}
