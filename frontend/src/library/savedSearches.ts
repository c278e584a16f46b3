// Saved searches as the sidebar keeps them: the list in its stored order,
// reloaded on "library-saved-searches-changed", and whether the current
// search is one of them.

import { commands, safeListen, type Unlisten } from "../ipc/bridge";
import type { LibrarySavedSearch, SearchMode } from "../ipc/types";
import { t } from "../i18n/i18n";
import { createSmallStore, type SmallStore } from "../feeds/smallStore";
import { trimWhiteSpace } from "./searchRules";

const TARGET_ORDER = ["inbox", "starred", "archived", "highlighted"];

/** Targets as the core stores them: ["all"], or inbox, starred, archived, highlighted in that order. */
export function canonicalTargets(targets: readonly string[]): string[] {
  const set = new Set<string>();
  for (const raw of targets) {
    const t = trimWhiteSpace(raw).replace(/[A-Z]/g, (c) => c.toLowerCase());
    if (!t) continue;
    set.add(t === "read_later" ? "inbox" : t);
  }
  if (set.has("all")) return ["all"];
  return TARGET_ORDER.filter((x) => set.has(x));
}

/** The search on screen, as a saved search would hold it. */
export interface CurrentSearch {
  query: string;
  /** The mode the user chose, not a keyword fallback. */
  mode: SearchMode;
  targets: readonly string[];
  tagId: number | null;
}

export function matchesCurrent(saved: LibrarySavedSearch, current: CurrentSearch): boolean {
  if (trimWhiteSpace(current.query) !== saved.query) return false;
  if (current.mode !== saved.searchMode) return false;
  if ((current.tagId ?? null) !== (saved.tagId ?? null)) return false;
  const a = canonicalTargets(current.targets);
  const b = saved.searchTargets;
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

/** Timeline scopes of a saved search's targets (inbox is sent as read_later). */
export function targetsForTimeline(saved: readonly string[]): string[] {
  return saved.map((x) => (x === "inbox" ? "read_later" : x));
}

/** A code text of the saved-search commands as a sentence; other texts as they are. */
export function savedSearchMessage(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  const key = `libraryList.savedSearchErrors.${text.trim()}`;
  const translated = t(key);
  return translated === key ? text : translated;
}

function sorted(list: LibrarySavedSearch[]): LibrarySavedSearch[] {
  return [...list].sort((a, b) => a.position - b.position || a.id - b.id);
}

export interface SavedSearchState {
  list: LibrarySavedSearch[];
  loaded: boolean;
}

export class SavedSearchStore {
  readonly state: SmallStore<SavedSearchState> = createSmallStore<SavedSearchState>({ list: [], loaded: false });
  private generation = 0;
  private off: Unlisten | null = null;

  get(): SavedSearchState {
    return this.state.get();
  }

  async load(): Promise<void> {
    const mine = ++this.generation;
    try {
      const r = await commands.getLibrarySavedSearches();
      if (mine !== this.generation) return;
      if (r.status === "error") {
        console.error("Failed to load saved searches:", r.error);
        return;
      }
      this.state.set({ list: sorted(r.data), loaded: true });
    } catch (e) {
      console.error("Failed to load saved searches:", e);
    }
  }

  start(): void {
    if (this.off) return;
    this.off = safeListen("library-saved-searches-changed", () => void this.load());
    void this.load();
  }

  stop(): void {
    this.off?.();
    this.off = null;
  }

  /** Saves the current search; resolves to whether a new one was made. Throws the translated failure. */
  async create(name: string | null, current: CurrentSearch): Promise<{ saved: LibrarySavedSearch; created: boolean }> {
    const r = await commands.createLibrarySavedSearch({
      name: name && trimWhiteSpace(name) ? name : null,
      query: current.query,
      searchMode: current.mode,
      searchTargets: canonicalTargets(current.targets),
      tagId: current.tagId,
    });
    if (r.status === "error") throw new Error(savedSearchMessage(r.error));
    void this.load();
    return { saved: r.data.savedSearch, created: r.data.created };
  }

  /** Gives a saved search the current definition, keeping its name. */
  async update(saved: LibrarySavedSearch, current: CurrentSearch): Promise<LibrarySavedSearch> {
    return this.write(saved.id, {
      name: saved.name,
      query: current.query,
      searchMode: current.mode,
      searchTargets: canonicalTargets(current.targets),
      tagId: current.tagId,
    });
  }

  /** A new name with the stored definition. */
  async rename(saved: LibrarySavedSearch, name: string): Promise<LibrarySavedSearch> {
    return this.write(saved.id, { name, query: saved.query, searchMode: saved.searchMode, searchTargets: [...saved.searchTargets], tagId: saved.tagId });
  }

  private async write(id: number, input: Parameters<typeof commands.updateLibrarySavedSearch>[1]): Promise<LibrarySavedSearch> {
    const r = await commands.updateLibrarySavedSearch(id, input);
    if (r.status === "error") throw new Error(savedSearchMessage(r.error));
    this.state.set((s) => ({ list: sorted(s.list.map((x) => (x.id === id ? r.data : x))) }));
    return r.data;
  }

  async remove(saved: LibrarySavedSearch): Promise<void> {
    const r = await commands.deleteLibrarySavedSearch(saved.id);
    if (r.status === "error") throw new Error(savedSearchMessage(r.error));
    this.state.set((s) => ({ list: s.list.filter((x) => x.id !== saved.id) }));
  }

  /** Moves one saved search before another (or to the end); sends the whole order. */
  async move(id: number, beforeId: number | null): Promise<void> {
    const list = this.state.get().list;
    const moving = list.find((x) => x.id === id);
    if (!moving || id === beforeId) return;
    const rest = list.filter((x) => x.id !== id);
    const at = beforeId === null ? rest.length : rest.findIndex((x) => x.id === beforeId);
    rest.splice(at < 0 ? rest.length : at, 0, moving);
    const before = list;
    this.state.set({ list: rest.map((x, i) => ({ ...x, position: i })) });
    const r = await commands.reorderLibrarySavedSearches(rest.map((x) => x.id));
    if (r.status === "error") {
      this.state.set({ list: before });
      throw new Error(savedSearchMessage(r.error));
    }
  }
}
