import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import type { LibrarySavedSearch } from "../ipc/types";
import { changeLanguage } from "../i18n/i18n";
import { canonicalTargets, matchesCurrent, SavedSearchStore, savedSearchMessage, type CurrentSearch } from "./savedSearches";

function saved(over: Partial<LibrarySavedSearch> = {}): LibrarySavedSearch {
  return { id: 1, name: "Climate", query: "climate", searchMode: "hybrid", searchTargets: ["inbox", "starred"], tagId: null, createdAt: 1, updatedAt: 1, position: 0, ...over };
}
const current = (over: Partial<CurrentSearch> = {}): CurrentSearch => ({ query: "climate", mode: "hybrid", targets: ["read_later", "starred"], tagId: null, ...over });

describe("whether the current search is a saved one", () => {
  it.each<[string, Partial<CurrentSearch>, Partial<LibrarySavedSearch>, boolean]>([
    ["read_later is inbox", {}, {}, true],
    ["the targets in another order", { targets: ["starred", "read_later"] }, {}, true],
    ["a repeated target", { targets: ["starred", "inbox", "read_later"] }, {}, true],
    ["blanks around the query (a no-break and an ideographic space too)", { query: " \u00a0climate\u3000\n" }, {}, true],
    ["the query in another case", { query: "Climate" }, {}, false],
    ["another tag", { tagId: 3 }, {}, false],
    ["the same tag", { tagId: 3 }, { tagId: 3 }, true],
    ["a tag against none", {}, { tagId: 3 }, false],
    ["the chosen mode counts, not a keyword fallback", { mode: "semantic" }, { searchMode: "semantic" }, true],
    ["another mode", { mode: "keyword" }, {}, false],
    ["all beside others is all", { targets: ["all", "starred"] }, { searchTargets: ["all"] }, true],
    ["one target fewer", { targets: ["starred"] }, {}, false],
  ])("%s", (_name, cur, stored, expected) => {
    expect(matchesCurrent(saved(stored), current(cur))).toBe(expected);
  });

  it("canonical targets: trimmed, lower-cased, in the stored order", () => {
    expect(canonicalTargets([" Highlighted ", "ARCHIVED", "read_later", "", "starred"])).toEqual(["inbox", "starred", "archived", "highlighted"]);
    expect(canonicalTargets(["starred", "All"])).toEqual(["all"]);
  });
});

describe("saved search store", () => {
  let core: FakeCore;
  let store: SavedSearchStore;
  let list: LibrarySavedSearch[];
  beforeEach(async () => {
    core = installFakeCore();
    vi.spyOn(console, "error").mockImplementation(() => {});
    list = [saved({ id: 2, position: -1, name: "B" }), saved({ id: 1, position: 0, name: "A" }), saved({ id: 3, position: 0, name: "C" })];
    core.on("get_library_saved_searches", () => list);
    store = new SavedSearchStore();
    store.start();
    await flushPromises();
  });
  afterEach(() => {
    store.stop();
    removeFakeCore();
    changeLanguage("en");
    vi.restoreAllMocks();
  });

  it("lists by position, then id, and reloads on the change event", async () => {
    expect(store.get().list.map((s) => s.id)).toEqual([2, 1, 3]);
    list = [saved({ id: 9 })];
    core.fire("library-saved-searches-changed", null);
    await flushPromises();
    expect(store.get().list.map((s) => s.id)).toEqual([9]);
  });

  it("sends create, update, rename and reorder with the definitions the core expects", async () => {
    core.on("create_library_saved_search", (a) => ({ savedSearch: saved({ id: 5, ...(a.input as object) }), created: false }));
    core.on("update_library_saved_search", (a) => saved({ id: a.id as number, ...(a.input as object) }));
    core.on("reorder_library_saved_searches", () => null);

    const r = await store.create("  ", current({ targets: ["starred", "read_later"], tagId: 4 }));
    expect(r.created).toBe(false);
    expect(core.calls.find((c) => c.cmd === "create_library_saved_search")?.args.input).toEqual({ name: null, query: "climate", searchMode: "hybrid", searchTargets: ["inbox", "starred"], tagId: 4 });

    const a = store.get().list.find((s) => s.id === 1)!;
    await store.update(a, current({ query: "climate policy", mode: "keyword", targets: ["archived"] }));
    await store.rename(a, "Policy");
    const updates = core.calls.filter((c) => c.cmd === "update_library_saved_search").map((c) => c.args);
    expect(updates).toEqual([
      { id: 1, input: { name: "A", query: "climate policy", searchMode: "keyword", searchTargets: ["archived"], tagId: null } },
      { id: 1, input: { name: "Policy", query: "climate", searchMode: "hybrid", searchTargets: ["inbox", "starred"], tagId: null } },
    ]);

    await store.move(3, 2);
    expect(core.calls.at(-1)).toEqual({ cmd: "reorder_library_saved_searches", args: { orderedIds: [3, 2, 1] } });
    expect(store.get().list.map((s) => s.id)).toEqual([3, 2, 1]);
  });

  it("a refused reorder puts the old order back; code texts read as sentences in the user's language", async () => {
    core.on("reorder_library_saved_searches", () => {
      throw new CoreError("SAVED_SEARCH_ORDER_INVALID");
    });
    await expect(store.move(1, null)).rejects.toThrow("The saved searches changed meanwhile; try again.");
    expect(store.get().list.map((s) => s.id)).toEqual([2, 1, 3]);
    changeLanguage("ja");
    expect(savedSearchMessage("SAVED_SEARCH_NAME_REQUIRED")).toBe("保存する検索に名前を付けてください。");
    expect(savedSearchMessage("database is locked")).toBe("database is locked");
  });
});
