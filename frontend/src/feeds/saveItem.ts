// Saving a feed item into the library: the article is built here (locally
// for an audio file, else from the fetched page), then stored with
// `save_feed_item_as_clip`. Every window hears that the item is being
// fetched, so its Read Later button shows it.

import type { ExtractedArticle } from "../article/extractor";
import { commands, emit } from "../ipc/bridge";
import type { ClipSaveResult, FeedItem } from "../ipc/types";
import { toast } from "../ui/toast";
import type { FeedStore } from "./feedStore";

const AUDIO_EXTENSIONS = [".mp3", ".m4a", ".aac", ".wav", ".ogg", ".oga", ".opus", ".flac"];

function pathOf(address: string): string {
  try {
    return new URL(address).pathname;
  } catch {
    return address.split(/[?#]/)[0];
  }
}

/** True when the address's path ends in an audio file extension. */
export function namesAudioFile(address: string | null | undefined): boolean {
  if (!address) return false;
  const path = pathOf(address).toLowerCase();
  return AUDIO_EXTENSIONS.some((ext) => path.endsWith(ext));
}

type AudioFields = Pick<FeedItem, "url" | "mediaUrl" | "mediaType">;

/** The audio test: the media address (else the page address) names an audio file, or the type is audio. */
export function isAudioItem(item: AudioFields): boolean {
  return namesAudioFile(item.mediaUrl || item.url) || (item.mediaType ?? "").toLowerCase().startsWith("audio/");
}

function sameAddress(a: string | null | undefined, b: string | null | undefined): boolean {
  if (!a || !b) return false;
  try {
    return new URL(a).href === new URL(b).href;
  } catch {
    return a === b;
  }
}

/** Audio items whose page is the audio file itself have nothing to fetch. */
export function buildsLocally(item: AudioFields): boolean {
  return isAudioItem(item) && (sameAddress(item.url, item.mediaUrl) || namesAudioFile(item.url));
}

let decoder: HTMLTextAreaElement | null = null;

function decodeEntities(text: string): string {
  // a textarea of an inert document decodes references without parsing markup
  decoder ??= document.implementation.createHTMLDocument("").createElement("textarea");
  decoder.innerHTML = text;
  return decoder.value;
}

function stripMarkup(text: string): string {
  let prev: string;
  let out = text;
  do {
    prev = out;
    out = out.replace(/<[^<>]*>/g, "");
  } while (out !== prev);
  return out;
}

/**
 * The article of an audio item: the summary as text and a link to the file.
 * Entities are decoded before markup is removed, so an escaped tag in the
 * summary never comes back as live markup.
 */
export function localAudioArticle(item: Pick<FeedItem, "title" | "summary" | "url" | "mediaUrl">): string {
  const raw = (item.summary ?? "")
    .replace(/<br\s*\/?>/gi, "\n")
    .replace(/<\/p\s*>/gi, "\n\n");
  let body = stripMarkup(decodeEntities(raw))
    .replace(/\r\n?/g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
  if (!body) body = item.title;
  return `${body}\n\n[Audio](${item.mediaUrl || item.url})`;
}

async function buildArticle(item: FeedItem): Promise<ExtractedArticle> {
  const local = (): ExtractedArticle => ({
    title: item.title,
    markdown: localAudioArticle(item),
    ogImage: null,
    publishedAt: item.publishedAt,
    oembedUrl: null,
  });
  if (buildsLocally(item)) return local();
  try {
    const r = await commands.fetchWebpage(item.url);
    if (r.status === "error") throw r.error;
    // The extractor (Readability, Turndown) loads with the first save, not
    // with the window.
    const { extractArticle } = await import("../article/extractor");
    return extractArticle(r.data);
  } catch (e) {
    if (isAudioItem(item)) return local();
    throw e;
  }
}

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : JSON.stringify(e);
}

export class SaveFailure extends Error {
  constructor(
    message: string,
    readonly url: string,
  ) {
    super(message);
    this.name = "SaveFailure";
  }
}

/**
 * Saves the item as Read Later or starred. A Read Later save offers its undo
 * only when it created the clip: undoing a save into an existing clip would
 * delete the user's older clip with its tags and highlights.
 */
export async function saveFeedItem(store: FeedStore, item: FeedItem, opts: { readLater: boolean; starred: boolean }): Promise<ClipSaveResult> {
  store.setFetching(item.id, true);
  void emit("feed-item-fetching", { id: item.id, isFetching: true }).catch(() => {});
  try {
    let article: ExtractedArticle;
    try {
      article = await buildArticle(item);
    } catch (e) {
      throw new SaveFailure(errorText(e), item.url);
    }
    const r = await commands.saveFeedItemAsClip({
      itemId: item.id,
      isReadLater: opts.readLater,
      isStarred: opts.starred,
      content: article.markdown,
      title: article.title,
      ogImage: article.ogImage,
      oembedUrl: article.oembedUrl ?? null,
      publishedAt: article.publishedAt ?? item.publishedAt ?? null,
    });
    if (r.status === "error") throw new SaveFailure(errorText(r.error), item.url);
    const saved = r.data;
    if (opts.readLater) {
      const undo = saved.isNew
        ? {
            label: "Undo",
            run: () => {
              commands.requestClipDeletion(saved.clipId).then(
                (x) => x.status === "error" && toast.error(`Failed to undo: ${errorText(x.error)}`),
                (e) => toast.error(`Failed to undo: ${errorText(e)}`),
              );
            },
          }
        : undefined;
      toast.success("Saved to Library", { description: saved.title, action: undo });
    }
    return saved;
  } finally {
    store.setFetching(item.id, false);
    void emit("feed-item-fetching", { id: item.id, isFetching: false }).catch(() => {});
  }
}
