// A reader on a fake core: one clip with its article, no tags, highlights,
// progress or comments unless a test says otherwise.

import { render, type RenderResult } from "@testing-library/react";
import type { Clip, Highlight, Tag } from "../ipc/types";
import { AppStoreContext, type AppStore } from "../main-window/appState";
import { clip as clipRow, libraryStore } from "../library/testData";
import { installFakeCore, type FakeCore } from "../test/fakeCore";
import { ClipReader } from "./ClipReader";

export interface ReaderFixture {
  core: FakeCore;
  app: AppStore;
  clips: Map<number, Clip>;
  contents: Map<number, string>;
  highlights: Highlight[];
  tags: Map<number, Tag[]>;
}

export function readerFixture(): ReaderFixture {
  const core = installFakeCore();
  const app = libraryStore();
  const f: ReaderFixture = { core, app, clips: new Map(), contents: new Map(), highlights: [], tags: new Map() };
  core.on("get_clip", (a) => f.clips.get(a.clipId as number) ?? null);
  core.on("get_clip_content", (a) => f.contents.get(a.clipId as number) ?? null);
  core.on("get_clip_tags", (a) => f.tags.get(a.clipId as number) ?? []);
  core.on("get_highlights_for_clip", (a) => f.highlights.filter((h) => h.clipId === a.clipId));
  core.on("get_reading_progress", () => ({ currentIndex: null, maxIndex: null, total: null }));
  core.on("get_article_perspectives", () => []);
  core.on("set_ai_queue_focus_clip", () => null);
  return f;
}

/** Adds a clip to the fake library. */
export function addClip(f: ReaderFixture, id: number, markdown: string, over: Partial<Clip> = {}): Clip {
  const { accessedAt: _a, tags: _t, snippet: _s, similarityScore: _p, matchSource: _m, keywordRank: _k, ...base } = clipRow(id);
  const c: Clip = { ...base, ...over };
  f.clips.set(id, c);
  f.contents.set(id, markdown);
  return c;
}

export function renderReader(f: ReaderFixture, clipId: number | null): RenderResult & { show(id: number | null): void } {
  const ui = (id: number | null) => (
    <AppStoreContext.Provider value={f.app}>
      <ClipReader clipId={id} />
    </AppStoreContext.Provider>
  );
  const r = render(ui(clipId));
  return Object.assign(r, { show: (id: number | null) => r.rerender(ui(id)) });
}
