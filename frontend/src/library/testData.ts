// Small clip records for the library's tests.

import type { ClipWithAccessTime } from "../ipc/types";
import { createAppStore, type AppStore } from "../main-window/appState";
import { defaultAppSettings } from "../settings/appConfig";

export function clip(id: number, over: Partial<ClipWithAccessTime> = {}): ClipWithAccessTime {
  return {
    id,
    url: `https://example.com/article/${id}`,
    title: `Clip ${id}`,
    createdAt: 1_700_000_000 + id,
    updatedAt: 1_700_000_000 + id,
    ogImage: null,
    summary: null,
    publishedAt: null,
    mediaUrl: null,
    mediaType: null,
    starredAt: null,
    readLaterAt: 1_700_000_000 + id,
    archivedAt: null,
    hasHighlight: false,
    hasChat: false,
    interestScore: null,
    oembedUrl: null,
    readingParagraphIndex: null,
    readingMaxIndex: null,
    totalParagraphs: null,
    accessedAt: 1_700_000_000 + id,
    tags: [],
    snippet: null,
    similarityScore: null,
    matchSource: null,
    keywordRank: null,
    ...over,
  };
}

export function clips(from: number, n: number, over: Partial<ClipWithAccessTime> = {}): ClipWithAccessTime[] {
  return Array.from({ length: n }, (_, i) => clip(from + i, over));
}

/** A main-window store with its settings loaded and the library shown. */
export function libraryStore(): AppStore {
  const app = createAppStore();
  app.set({ appConfigLoaded: true, appConfig: { ...defaultAppSettings(), isOnboarded: true }, mode: "library" });
  return app;
}
