// The sidebar's numbers: one `get_filter_counts` per change of the request,
// and one 80 ms after the last of a burst of library events. Numbers that a
// refresh or a profile change alone brought are held back until the list
// reloads, so the counts never run ahead of what the list shows; a burst
// that also holds a change of a clip (the user's save, star or archive sends
// "clip-updated" and then "user-signals-changed") is shown at once, as the
// list shows that change at once.

import { commands, safeListen, type Unlisten } from "../ipc/bridge";
import type { FilterCounts, FilterCountsConfig } from "../ipc/types";
import type { AppStore } from "../main-window/appState";
import { createSmallStore, type SmallStore } from "../feeds/smallStore";
import { invalidateSearchIndex } from "./searchIndex";
import { isIndexNotReady } from "./searchRules";

export const COUNTS_DEBOUNCE_MS = 80;

export const COUNT_EVENTS = [
  "clip-added",
  "clip-deleted",
  "clips-deleted",
  "clip-updated",
  "clip-tag-added",
  "clip-tag-removed",
  "tag-created",
  "tag-renamed",
  "tag-deleted",
  "clip-delete-pending",
  "feed-items-cleared",
  "feed-fetched",
  "user-signals-changed",
];
const HOLDING_EVENTS = new Set(["feed-fetched", "user-signals-changed"]);

/** Whether a burst of these events waits for the list: only one made of refreshes and profile changes alone. */
export function holdsBack(burst: Iterable<string>): boolean {
  let any = false;
  for (const event of burst) {
    if (!HOLDING_EVENTS.has(event)) return false;
    any = true;
  }
  return any;
}

export const ZERO_COUNTS: FilterCounts = { all: 0, starred: 0, read_later: 0, highlighted: 0, archived: 0 };

export interface CountsState {
  counts: FilterCounts;
  /** Numbers waiting for the list to catch up. */
  pending: FilterCounts | null;
}

export class FilterCountsController {
  readonly state: SmallStore<CountsState> = createSmallStore<CountsState>({ counts: { ...ZERO_COUNTS }, pending: null });
  private config: FilterCountsConfig | null = null;
  private key = "";
  private generation = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private burst = new Set<string>();
  private offs: Unlisten[] = [];

  constructor(private readonly app: AppStore) {}

  get(): CountsState {
    return this.state.get();
  }

  setConfig(config: FilterCountsConfig): void {
    const key = JSON.stringify(config);
    this.config = config;
    if (key === this.key) return;
    this.key = key;
    void this.fetch(false);
  }

  /** The list reloaded: show what was held back. */
  applyPending(): void {
    const pending = this.state.get().pending;
    if (pending) this.state.set({ counts: pending, pending: null });
  }

  private async fetch(hold: boolean): Promise<void> {
    if (!this.config) return;
    const mine = ++this.generation;
    let reply: Awaited<ReturnType<typeof commands.getFilterCounts>>;
    try {
      reply = await commands.getFilterCounts(this.config);
    } catch (e) {
      reply = { status: "error", error: e instanceof Error ? e.message : String(e) };
    }
    if (mine !== this.generation) return;
    if (reply.status === "error") {
      const text = String(reply.error);
      if (isIndexNotReady(text)) invalidateSearchIndex(this.app);
      else console.error("Failed to fetch filter counts:", text);
      return;
    }
    const counts = { ...ZERO_COUNTS, ...reply.data };
    if (hold) this.state.set({ pending: counts });
    else this.state.set({ counts, pending: null });
  }

  start(): void {
    if (this.offs.length > 0) return;
    for (const event of COUNT_EVENTS) {
      this.offs.push(
        safeListen(event, () => {
          this.burst.add(event);
          if (this.timer) clearTimeout(this.timer);
          this.timer = setTimeout(() => {
            this.timer = null;
            const hold = holdsBack(this.burst);
            this.burst.clear();
            void this.fetch(hold);
          }, COUNTS_DEBOUNCE_MS);
        }),
      );
    }
  }

  stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.burst.clear();
    for (const off of this.offs) off();
    this.offs = [];
    this.generation++;
  }
}
