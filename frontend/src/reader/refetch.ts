// Fetching a clip's article again: the page through the core, the article
// extracted here as when it was saved, stored over the old content. A page
// that cannot be fetched or read opens the fetch-failure dialog.

import { extractArticle } from "../article/extractor";
import { feedStore } from "../feeds/feedStore";
import { createSmallStore } from "../feeds/smallStore";
import { commands } from "../ipc/bridge";
import type { Clip } from "../ipc/types";
import { errorText } from "./records";

export const refetching = createSmallStore<{ ids: number[] }>({ ids: [] });

export async function refetchClip(clip: Pick<Clip, "id" | "url">): Promise<boolean> {
  if (refetching.get().ids.includes(clip.id)) return false;
  refetching.set((s) => ({ ids: [...s.ids, clip.id] }));
  try {
    const page = await commands.fetchWebpage(clip.url);
    if (page.status === "error") throw page.error;
    const article = extractArticle(page.data);
    const r = await commands.updateClipContent(clip.id, article.markdown, article.oembedUrl ?? page.data.oembedUrl ?? null, article.publishedAt ?? null);
    if (r.status === "error") throw r.error;
    return true;
  } catch (e) {
    console.error("Failed to re-fetch the article:", e);
    feedStore().showSaveFailure(clip.url, errorText(e));
    return false;
  } finally {
    refetching.set((s) => ({ ids: s.ids.filter((id) => id !== clip.id) }));
  }
}
