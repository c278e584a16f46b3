import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage } from "../../i18n/i18n";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../../test/fakeCore";
import { TagDeleteDialog, type TagImpact } from "./TagDeleteDialog";
import { TagManager } from "./TagManager";

let core: FakeCore;

beforeEach(() => {
  changeLanguage("en");
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  removeFakeCore();
});

const impact = (name: string, count: number, searches: TagImpact["dependentSavedSearches"] = []): TagImpact => ({
  tagName: name,
  clipUsageCount: count,
  dependentSavedSearches: searches,
});
const search = { id: 7, name: "AI news", query: "", searchMode: "hybrid", searchTargets: ["inbox"] };

/** Answers impact queries in the order the test releases them. */
function deferredImpacts() {
  const pending: { tagId: number; resolve(v: TagImpact): void }[] = [];
  core.on("get_tag_delete_impact_for_saved_searches", (a) => new Promise<TagImpact>((resolve) => pending.push({ tagId: a.tagId as number, resolve })));
  return pending;
}

describe("tag delete dialog", () => {
  it("an older impact answer arriving after a newer question is ignored", async () => {
    core = installFakeCore();
    const pending = deferredImpacts();
    const { rerender } = render(<TagDeleteDialog tagId={1} tagName="old" onClose={() => {}} />);
    rerender(<TagDeleteDialog tagId={2} tagName="new" onClose={() => {}} />);
    await act(() => flushPromises());
    expect(pending.map((p) => p.tagId)).toEqual([1, 2]);
    await act(async () => {
      pending[1].resolve(impact("new", 2));
      await flushPromises();
      pending[0].resolve(impact("old", 9, [search]));
      await flushPromises();
    });
    expect(screen.getByText(/currently used in 2 clips/)).toBeTruthy();
    expect(screen.queryByText(/9 clips/)).toBeNull();
    expect(screen.getByRole("button", { name: "Delete" })).toBeTruthy();
  });

  it("impact_changed replaces the impact shown; the next confirm sends the new one", async () => {
    core = installFakeCore();
    core.on("get_tag_delete_impact_for_saved_searches", () => impact("ml", 0));
    const replies = [{ status: "impact_changed", impact: impact("ml", 1, [search]) }, { status: "deleted" }];
    core.on("delete_tag_with_saved_searches", () => replies.shift());
    const onClose = vi.fn();
    const onDeleted = vi.fn();
    render(<TagDeleteDialog tagId={5} tagName="ml" onClose={onClose} onDeleted={onDeleted} />);
    fireEvent.click(await screen.findByRole("button", { name: "Delete" }));
    expect(await screen.findByText("Dependencies changed. Review the updated list before deleting.")).toBeTruthy();
    expect(screen.getByText("This tag is also used by 1 saved search:")).toBeTruthy();
    expect(screen.getByText("—")).toBeTruthy(); // the search's empty query
    expect(screen.getByText("The listed saved searches will also be deleted.")).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Delete tag and saved searches" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(onDeleted).toHaveBeenCalledWith(5);
    const sent = core.calls.filter((c) => c.cmd === "delete_tag_with_saved_searches").map((c) => c.args);
    expect(sent).toEqual([
      { tagId: 5, expectedImpact: impact("ml", 0) },
      { tagId: 5, expectedImpact: impact("ml", 1, [search]) },
    ]);
  });

  it("a failed impact query explains itself and offers no confirm button", async () => {
    core = installFakeCore();
    core.on("get_tag_delete_impact_for_saved_searches", () => {
      throw new CoreError("TAG_NOT_FOUND");
    });
    render(<TagDeleteDialog tagId={3} tagName="gone" onClose={() => {}} />);
    expect(await screen.findByText("Deletion impact could not be checked. Nothing was deleted.")).toBeTruthy();
    expect(screen.getByText('Are you sure you want to delete tag "gone"?')).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Delete" })).toBeNull();
    expect(screen.getByRole("button", { name: "Cancel" })).toBeTruthy();
  });

  it("cannot be closed while the deletion runs; a failure says so and keeps the dialog", async () => {
    core = installFakeCore();
    core.on("get_tag_delete_impact_for_saved_searches", () => impact("x", 0));
    let fail!: () => void;
    core.on("delete_tag_with_saved_searches", () => new Promise((_, reject) => (fail = () => reject(new CoreError("SAVED_SEARCH_STORAGE_ERROR")))));
    const onClose = vi.fn();
    render(<TagDeleteDialog tagId={3} tagName="x" onClose={onClose} />);
    fireEvent.click(await screen.findByRole("button", { name: "Delete" }));
    await act(() => flushPromises());
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => {
      fail();
      await flushPromises();
    });
    expect(await screen.findByText("The tag could not be deleted.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onClose).toHaveBeenCalled();
  });
});

describe("tag list", () => {
  it("renames with the trimmed name; blank, composing Enter and Escape send nothing", async () => {
    core = installFakeCore();
    core.on("get_all_tags", () => [{ id: 4, name: "news", createdAt: 1, usageCount: 3 }]);
    core.on("rename_tag", () => ({ id: 4, name: "News", createdAt: 1 }));
    render(<TagManager />);
    expect(await screen.findByText("3 clips")).toBeTruthy();
    expect(core.calls.find((c) => c.cmd === "get_all_tags")?.args).toEqual({ searchQuery: null, semanticSearchThreshold: null, searchMode: null, searchTargets: null });
    fireEvent.click(screen.getByRole("button", { name: "Rename" }));
    const input = screen.getByRole("textbox", { name: "Tag name" });
    fireEvent.change(input, { target: { value: "   " } });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.change(input, { target: { value: "  News " } });
    fireEvent.keyDown(input, { key: "Enter", isComposing: true });
    fireEvent.keyDown(input, { key: "Escape", isComposing: true });
    expect(screen.getByRole("textbox", { name: "Tag name" })).toBeTruthy();
    await act(() => flushPromises());
    expect(core.count("rename_tag")).toBe(0);
    fireEvent.keyDown(input, { key: "Enter" });
    await waitFor(() => expect(core.calls.find((c) => c.cmd === "rename_tag")?.args).toEqual({ tagId: 4, newName: "News" }));
    await waitFor(() => expect(screen.queryByRole("textbox", { name: "Tag name" })).toBeNull());
    expect(core.count("get_all_tags")).toBe(2);

    fireEvent.click(screen.getByRole("button", { name: "Rename" }));
    fireEvent.keyDown(screen.getByRole("textbox", { name: "Tag name" }), { key: "Escape" });
    expect(screen.queryByRole("textbox", { name: "Tag name" })).toBeNull();
    expect(core.count("rename_tag")).toBe(1);
  });

  it("an empty library says so", async () => {
    core = installFakeCore();
    core.on("get_all_tags", () => []);
    render(<TagManager />);
    expect(await screen.findByText("No tags found")).toBeTruthy();
    expect(screen.getByText("Tags will appear here when you add them to your clips.")).toBeTruthy();
  });

  it("a deletion through the dialog reloads the list", async () => {
    core = installFakeCore();
    let tags = [{ id: 4, name: "news", createdAt: 1, usageCount: 3 }];
    core.on("get_all_tags", () => tags);
    core.on("get_tag_delete_impact_for_saved_searches", () => impact("news", 3));
    core.on("delete_tag_with_saved_searches", () => {
      tags = [];
      return { status: "deleted" };
    });
    render(<TagManager />);
    fireEvent.click(await screen.findByRole("button", { name: "Delete" }));
    const dialog = await screen.findByRole("dialog");
    expect(await within(dialog).findByText(/currently used in 3 clips/)).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Delete" }));
    expect(await screen.findByText("No tags found")).toBeTruthy();
  });
});
