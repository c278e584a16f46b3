// The sidebar's folders: the list from `get_feed_folders`, reloaded after
// each change of ours and when feeds come or go, and the folder operations.
// Every rejection is logged and reported to the caller as a failure.

import { commands, safeListen, type Unlisten } from "../ipc/bridge";
import type { FeedFolder } from "../ipc/types";
import { createSmallStore, type SmallStore } from "./smallStore";

export interface FolderState {
  folders: FeedFolder[];
}

export class FolderStore {
  readonly state: SmallStore<FolderState> = createSmallStore<FolderState>({ folders: [] });
  private seq = 0;
  private offs: Unlisten[] = [];

  start(): void {
    if (this.offs.length > 0) return;
    for (const name of ["feed-added", "feed-folder-created", "feed-removed"]) {
      this.offs.push(safeListen(name, () => void this.load()));
    }
  }

  stop(): void {
    for (const off of this.offs) off();
    this.offs = [];
  }

  async load(): Promise<void> {
    const req = ++this.seq;
    try {
      const r = await commands.getFeedFolders();
      if (r.status === "error") throw r.error;
      if (req === this.seq) this.state.set({ folders: r.data });
    } catch (e) {
      console.error("Failed to load feed folders:", e);
    }
  }

  private async change(what: string, call: () => Promise<{ status: "ok" | "error"; error?: unknown }>): Promise<boolean> {
    try {
      const r = await call();
      if (r.status === "error") throw r.error;
    } catch (e) {
      console.error(`Failed to ${what}:`, e);
      return false;
    }
    await this.load();
    return true;
  }

  createFolder(name: string): Promise<boolean> {
    return this.change("create feed folder", () => commands.createFeedFolder(name));
  }

  renameFolder(folderId: number, name: string): Promise<boolean> {
    return this.change("rename feed folder", () => commands.updateFeedFolder(folderId, name));
  }

  deleteFolder(folderId: number): Promise<boolean> {
    return this.change("delete feed folder", () => commands.deleteFeedFolder(folderId));
  }

  moveFeed(feedId: number, folderId: number | null): Promise<boolean> {
    return this.change("move feed to folder", () => commands.moveFeedToFolder(feedId, folderId));
  }
}

let shared: FolderStore | null = null;

export function folderStore(): FolderStore {
  if (!shared) shared = new FolderStore();
  return shared;
}

export function resetFolderStoreForTests(): void {
  shared?.stop();
  shared = null;
}
