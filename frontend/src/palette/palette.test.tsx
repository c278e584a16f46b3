import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { ThemeProvider } from "../theme/ThemeProvider";
import { createAppStore } from "../main-window/appState";
import { CommandPalette } from "./CommandPalette";

let core: FakeCore;
beforeEach(() => {
  window.localStorage.clear();
  core = installFakeCore();
  core.on("get_all_tags", () => [{ id: 4, name: "rust", createdAt: 1, usageCount: 3 }, { id: 9, name: "Rust", createdAt: 2, usageCount: 1 }]);
  core.on("refresh_all_feeds", () => ({}));
  core.on("open_settings_window", () => null);
});
afterEach(() => {
  cleanup();
  removeFakeCore();
});

async function open() {
  const store = createAppStore();
  const onClose = vi.fn();
  const actions = { openShortcuts: vi.fn(), toggleZen: vi.fn() };
  render(
    <ThemeProvider>
      <CommandPalette store={store} onClose={onClose} actions={actions} />
    </ThemeProvider>,
  );
  await screen.findByText("rust");
  const input = screen.getByPlaceholderText("Search commands, filters, tags...");
  return { store, onClose, actions, input };
}

describe("command palette", () => {
  it("lists the groups and hints with an empty query", async () => {
    await open();
    for (const g of ["Navigation", "Actions", "Tags"]) screen.getByText(g);
    screen.getByText("Broaden your search or select a command.");
    screen.getByText("Switch to Light Mode");
    expect(screen.queryByText("Deep Search")).toBeNull();
  });

  it("finds entries by keyword and runs them, closing the palette", async () => {
    const { store, onClose, input } = await open();
    store.set({ mode: "feeds", selectedTag: { id: 1, name: "x" }, libraryFilter: "all" });
    fireEvent.change(input, { target: { value: "gi" } });
    expect(screen.getAllByRole("option")[0].textContent).toContain("Read Later");
    fireEvent.keyDown(input, { key: "Enter" });
    expect(store.get()).toMatchObject({ mode: "library", libraryFilter: "readLater", selectedTag: null });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("offers a deep search for the trimmed query and runs a library search", async () => {
    const { store, input } = await open();
    fireEvent.change(input, { target: { value: "  quantum stuff  " } });
    const entry = screen.getByText('search for "quantum stuff"');
    screen.getByText("ENTER");
    fireEvent.click(entry);
    expect(store.get()).toMatchObject({ mode: "library", searchOpen: true, searchQuery: "quantum stuff" });
  });

  it("Refresh Feeds switches to feeds and refreshes all; a tag entry selects the tag", async () => {
    const { store, input } = await open();
    fireEvent.change(input, { target: { value: "refresh" } });
    fireEvent.keyDown(input, { key: "Enter" });
    await act(async () => {});
    expect(store.get().mode).toBe("feeds");
    expect(core.count("refresh_all_feeds")).toBe(1);
    fireEvent.change(input, { target: { value: "" } });
    // two tags that differ only in case: each entry carries its own id
    fireEvent.click(screen.getByText("Rust"));
    expect(store.get()).toMatchObject({ mode: "library", selectedTag: { id: 9, name: "Rust" } });
  });

  it("the mode entry switches the theme mode", async () => {
    const { input } = await open();
    fireEvent.change(input, { target: { value: "light mode" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(document.documentElement.classList.contains("light")).toBe(true);
  });
});
