// The sidebar's tag list: every tag with its clip count, counted over the
// current search while one runs (tags it does not find stay, at 0).

import { commands, safeListen, type Unlisten } from "../ipc/bridge";
import type { TagWithCount } from "../ipc/types";
import type { AppStore } from "../main-window/appState";
import { createSmallStore, type SmallStore } from "../feeds/smallStore";
import { invalidateSearchIndex } from "./searchIndex";
import { isIndexNotReady } from "./searchRules";

export const TAG_EVENTS = ["tag-created", "tag-renamed", "tag-deleted", "clip-tag-added", "clip-tag-removed", "clip-delete-pending", "clip-deleted", "clips-deleted"];

type TagArgs = [string | null, number | null, string | null, string[] | null];

export interface TagListState {
  tags: TagWithCount[];
  searching: boolean;
}

export class TagListStore {
  readonly state: SmallStore<TagListState> = createSmallStore<TagListState>({ tags: [], searching: false });
  private args: TagArgs = [null, null, null, null];
  private key: string | null = null;
  private generation = 0;
  private offs: Unlisten[] = [];

  constructor(private readonly app: AppStore) {}

  get(): TagListState {
    return this.state.get();
  }

  setArgs(args: TagArgs): void {
    const key = JSON.stringify(args);
    this.args = args;
    if (key === this.key) return;
    this.key = key;
    void this.load();
  }

  async load(): Promise<void> {
    const mine = ++this.generation;
    const args = this.args;
    try {
      const r = await commands.getAllTags(...args);
      if (mine !== this.generation) return;
      if (r.status === "error") {
        if (isIndexNotReady(r.error)) invalidateSearchIndex(this.app);
        else console.error("Failed to load tags:", r.error);
        return;
      }
      this.state.set({ tags: r.data, searching: args[0] !== null });
    } catch (e) {
      console.error("Failed to load tags:", e);
    }
  }

  start(): void {
    if (this.offs.length > 0) return;
    for (const event of TAG_EVENTS) this.offs.push(safeListen(event, () => void this.load()));
    this.offs.push(
      safeListen<{ pendingDeletionUndone?: boolean }>("clip-updated", (p) => {
        if (p?.pendingDeletionUndone === true) void this.load();
      }),
    );
  }

  stop(): void {
    for (const off of this.offs) off();
    this.offs = [];
  }
}
