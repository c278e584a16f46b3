import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import type { Tag } from "../ipc/types";
import { flushPromises, removeFakeCore } from "../test/fakeCore";
import { sameTagName } from "./Tags";
import { addClip, readerFixture, renderReader, type ReaderFixture } from "./testReader";

const cooking: Tag = { id: 3, name: "Cooking", createdAt: 10 };
const travel: Tag = { id: 4, name: "Travel", createdAt: 11 };

describe("tag names", () => {
  it.each([
    ["cooking", "Cooking", true],
    ["CAFE", "cafe", true],
    ["Äpfel", "äpfel", false],
    ["cook", "Cooking", false],
  ])("%s and %s are one tag: %s", (a, b, same) => {
    expect(sameTagName(a, b)).toBe(same);
  });
});

describe("the tag picker", () => {
  let f: ReaderFixture;
  let library: Tag[];
  beforeEach(() => {
    f = readerFixture();
    library = [cooking, travel];
    f.core.on("get_all_tags", () => library.map((t) => ({ ...t, usageCount: 1 })));
    // the core answers a name that differs only in ASCII case with the stored tag
    f.core.on("create_tag", (a) => {
      const name = String(a.name).trim();
      const found = library.find((t) => sameTagName(t.name, name));
      if (found) return found;
      const tag = { id: 50 + library.length, name, createdAt: 99 };
      library.push(tag);
      return tag;
    });
    f.core.on("add_tag_to_clip", () => null);
    f.core.on("remove_tag_from_clip", () => null);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    addClip(f, 5, "Body.");
  });
  afterEach(() => {
    cleanup();
    removeFakeCore();
    vi.restoreAllMocks();
  });

  const chips = () => Array.from(screen.getByTestId("reader-tags").querySelectorAll(".fl-tag-chip")).map((c) => c.firstChild?.textContent);
  const attached = () => f.core.calls.filter((c) => c.cmd === "add_tag_to_clip").map((c) => c.args);

  async function openPicker() {
    renderReader(f, 5);
    await act(() => flushPromises());
    act(() => void window.dispatchEvent(new CustomEvent("farrowlune:open-tag-picker", { detail: { clipId: 5 } })));
    await act(() => flushPromises());
    return screen.getByRole("textbox", { name: "Add tag" });
  }

  it("typing «cooking» beside «Cooking» attaches that tag", async () => {
    const input = await openPicker();
    fireEvent.change(input, { target: { value: "cooking" } });
    expect(within(screen.getByTestId("tag-picker")).getAllByRole("option")[0].textContent).toBe("#Cooking");
    fireEvent.keyDown(input, { key: "Enter" });
    await act(() => flushPromises());
    expect(attached()).toEqual([{ clipId: 5, tagId: 3 }]);
    expect(f.core.count("create_tag")).toBe(0);
    expect(chips()).toEqual(["#Cooking"]);
  });

  it("without the tag list, creating «cooking» still attaches the stored «Cooking»", async () => {
    f.core.on("get_all_tags", () => {
      throw new Error("no list");
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const input = await openPicker();
    fireEvent.change(input, { target: { value: "  cooking " } });
    fireEvent.keyDown(input, { key: "Enter" });
    await act(() => flushPromises());
    expect(f.core.calls.find((c) => c.cmd === "create_tag")?.args).toEqual({ name: "cooking" });
    expect(attached()).toEqual([{ clipId: 5, tagId: 3 }]);
    expect(chips()).toEqual(["#Cooking"]);
  });

  it("a new name is created and attached; the picker stays for the next one", async () => {
    const input = await openPicker();
    fireEvent.change(input, { target: { value: "Baking" } });
    expect(within(screen.getByTestId("tag-picker")).getAllByRole("option")[0].textContent).toBe('Create "Baking"');
    fireEvent.keyDown(input, { key: "Enter" });
    await act(() => flushPromises());
    expect(attached()).toEqual([{ clipId: 5, tagId: 52 }]);
    expect(chips()).toEqual(["#Baking"]);
    expect((input as HTMLInputElement).value).toBe("");
    // the arrow keys pick among the rest
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "Enter" });
    await act(() => flushPromises());
    expect(attached().at(-1)).toEqual({ clipId: 5, tagId: 4 });
  });

  it("Enter while an input method is composing does nothing", async () => {
    const input = await openPicker();
    fireEvent.change(input, { target: { value: "りょうり" } });
    fireEvent.keyDown(input, { key: "Enter", isComposing: true });
    fireEvent.keyDown(input, { key: "Enter", keyCode: 229 });
    await act(() => flushPromises());
    expect(f.core.count("create_tag")).toBe(0);
    expect(attached()).toEqual([]);
  });

  it("× takes a tag off; events of other windows add, rename and remove chips", async () => {
    f.tags.set(5, [cooking]);
    renderReader(f, 5);
    await act(() => flushPromises());
    expect(chips()).toEqual(["#Cooking"]);
    fireEvent.click(screen.getByRole("button", { name: "Remove tag Cooking" }));
    await act(() => flushPromises());
    expect(f.core.calls.find((c) => c.cmd === "remove_tag_from_clip")?.args).toEqual({ clipId: 5, tagId: 3 });
    expect(chips()).toEqual([]);

    act(() => f.core.fire("clip-tag-added", { clipId: 5, tagId: 4, tag: travel }));
    act(() => f.core.fire("clip-tag-added", { clipId: 6, tagId: 3, tag: cooking }));
    expect(chips()).toEqual(["#Travel"]);
    act(() => f.core.fire("tag-renamed", { id: 4, name: "Trips", createdAt: 11 }));
    expect(chips()).toEqual(["#Trips"]);
    act(() => f.core.fire("clip-tag-removed", { clipId: 5, tagId: 4 }));
    expect(chips()).toEqual([]);
  });
});
