// What the list or the clip menu asks of the reader (open the tag picker,
// edit the title) for a clip it may not show yet: the request waits here
// until the reader of that clip takes it.

import { createSmallStore } from "../feeds/smallStore";
import type { AppStore } from "../main-window/appState";

export type ReaderRequest = "tags" | "editTitle";

export const readerRequests = createSmallStore<{ pending: { clipId: number; request: ReaderRequest } | null }>({ pending: null });

/** Shows the clip (in the library, when another one is shown) and hands the request to its reader. */
export function askReader(app: AppStore, clipId: number, request: ReaderRequest): void {
  const s = app.get();
  if (s.mode === "library" && s.selectedClipId !== clipId) app.set({ selectedClipId: clipId, multiSelection: [] });
  readerRequests.set({ pending: { clipId, request } });
}

export function takeReaderRequest(clipId: number): ReaderRequest | null {
  const p = readerRequests.get().pending;
  if (!p || p.clipId !== clipId) return null;
  readerRequests.set({ pending: null });
  return p.request;
}
