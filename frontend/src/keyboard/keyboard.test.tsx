import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { formatShortcut, registerKeyHandler, setDragging } from "./keyboard";
import { installFrameShortcuts, CHORD_MS, ZEN_FEEDS_MESSAGE } from "./frameShortcuts";
import { createAppStore } from "../main-window/appState";
import { currentToasts, dismissToast } from "../ui/toast";
import { offerUndo, resetUndoForTests } from "../library/actions";

const offs: (() => void)[] = [];
function handler(opts: { priority?: "system" | "action"; allowInDialog?: boolean; consume?: boolean } = {}) {
  const fn = vi.fn(() => opts.consume ?? true);
  offs.push(
    registerKeyHandler({ enabled: true, priority: opts.priority ?? "action", allowInDialog: opts.allowInDialog, onKey: fn }),
  );
  return fn;
}

function press(key: string, init: KeyboardEventInit = {}, target: Element = document.body) {
  const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(e);
  return e;
}

function mount(html: string): HTMLElement {
  const div = document.createElement("div");
  div.innerHTML = html;
  document.body.appendChild(div);
  return div;
}

beforeEach(() => {
  document.body.innerHTML = "";
});
afterEach(() => {
  while (offs.length) offs.pop()!();
  setDragging(false);
  vi.useRealTimers();
});

describe("keyboard guards", () => {
  it.each([
    ["a text input", '<input id="t" type="text">'],
    ["a search input", '<input id="t" type="search">'],
    ["a text area", '<textarea id="t"></textarea>'],
    ["an editable element", '<div id="t" contenteditable="true"></div>'],
  ])("nothing fires while typing in %s", (_, html) => {
    const fn = handler();
    const sys = handler({ priority: "system" });
    const el = mount(html).querySelector<HTMLElement>("#t")!;
    el.focus();
    const e = press("?", {}, el);
    expect(fn).not.toHaveBeenCalled();
    expect(sys).not.toHaveBeenCalled();
    expect(e.defaultPrevented).toBe(false);
  });

  it("a checkbox does not count as typing", () => {
    const fn = handler();
    const el = mount('<input id="t" type="checkbox">').querySelector<HTMLElement>("#t")!;
    el.focus();
    press("e", {}, el);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it("an open dialog blocks handlers unless they allow dialogs", () => {
    const plain = handler({ consume: false });
    const allowed = handler({ allowInDialog: true, consume: false });
    mount('<div role="dialog" aria-modal="true"><button id="b">x</button></div>');
    press("j");
    expect(plain).not.toHaveBeenCalled();
    expect(allowed).toHaveBeenCalledTimes(1);
  });

  it.each(["ArrowLeft", "ArrowRight", "Home", "End", "Enter", "F6"])("%s over a resize separator goes to the separator", (key) => {
    const fn = handler();
    const sep = mount('<div role="separator" tabindex="0" id="s"></div>').querySelector<HTMLElement>("#s")!;
    press(key, {}, sep);
    expect(fn).not.toHaveBeenCalled();
    press("j", {}, sep);
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it("Escape is left alone while something is dragged", () => {
    const fn = handler();
    setDragging(true);
    press("Escape");
    expect(fn).not.toHaveBeenCalled();
    setDragging(false);
    press("Escape");
    expect(fn).toHaveBeenCalledTimes(1);
  });

  it("system handlers run first; a consumed key stops there and its default is prevented", () => {
    const order: string[] = [];
    offs.push(registerKeyHandler({ enabled: true, priority: "action", onKey: () => (order.push("action"), true) }));
    offs.push(registerKeyHandler({ enabled: true, priority: "system", onKey: () => (order.push("system"), false) }));
    press("x");
    expect(order).toEqual(["system", "action"]);
    order.length = 0;
    offs.push(registerKeyHandler({ enabled: true, priority: "system", onKey: () => (order.push("system2"), true) }));
    const e = press("x");
    expect(order).toEqual(["system2"]);
    expect(e.defaultPrevented).toBe(true);
  });

  it("a disabled handler never runs", () => {
    const fn = vi.fn(() => true);
    offs.push(registerKeyHandler({ enabled: false, priority: "action", onKey: fn }));
    press("x");
    expect(fn).not.toHaveBeenCalled();
  });
});

describe("shortcut display", () => {
  it.each([
    [["Mod", "Shift", "L"], "macos", "⌘⇧L"],
    [["Mod", "Shift", "L"], "linux", "Ctrl+Shift+L"],
    [["Alt", "Ctrl", "K"], "macos", "⌥⌃K"],
    [["Mod", ","], "windows", "Ctrl+,"],
  ] as const)("%j on %s is %s", (keys, platform, shown) => {
    expect(formatShortcut([...keys], platform)).toBe(shown);
  });
});

describe("frame bindings", () => {
  function setup() {
    vi.useFakeTimers();
    const store = createAppStore();
    const theme = { toggleMode: vi.fn() };
    offs.push(installFrameShortcuts(store, theme));
    for (const t of currentToasts()) dismissToast(t.id);
    return { store, theme };
  }

  it("Ctrl K alone opens the palette after 200 ms", () => {
    const { store } = setup();
    press("k", { ctrlKey: true });
    vi.advanceTimersByTime(CHORD_MS - 1);
    expect(store.get().commandPaletteOpen).toBe(false);
    vi.advanceTimersByTime(1);
    expect(store.get().commandPaletteOpen).toBe(true);
  });

  it("Ctrl K then Z toggles Zen mode without the palette; then T opens the theme palette", () => {
    const { store } = setup();
    press("k", { ctrlKey: true });
    vi.advanceTimersByTime(100);
    press("z", { ctrlKey: true });
    vi.advanceTimersByTime(1000);
    expect(store.get()).toMatchObject({ zen: true, commandPaletteOpen: false });
    press("k", { ctrlKey: true });
    press("t");
    vi.advanceTimersByTime(1000);
    expect(store.get()).toMatchObject({ themePaletteOpen: true, commandPaletteOpen: false });
  });

  it("Zen mode is refused in feed mode with the error toast", () => {
    const { store } = setup();
    store.set({ mode: "feeds" });
    press("k", { ctrlKey: true });
    press("z");
    expect(store.get().zen).toBe(false);
    expect(currentToasts().map((t) => t.message)).toContain(ZEN_FEEDS_MESSAGE);
  });

  it("G then I, S or A within 1000 ms picks the filter; later it does nothing", () => {
    const { store } = setup();
    store.set({ libraryFilter: "all", selectedTag: { id: 1, name: "x" }, mode: "feeds" });
    press("g");
    vi.advanceTimersByTime(900);
    press("s");
    expect(store.get()).toMatchObject({ libraryFilter: "starred", selectedTag: null, mode: "library" });
    press("g");
    vi.advanceTimersByTime(1001);
    press("a");
    expect(store.get().libraryFilter).toBe("starred");
  });

  it("? opens the shortcuts, but not from a text field or over an open dialog", () => {
    const { store } = setup();
    const input = mount('<input id="q">').querySelector<HTMLElement>("#q")!;
    input.focus();
    press("?", { shiftKey: true }, input);
    expect(store.get().shortcutsOpen).toBe(false);
    input.blur();
    const dlg = mount('<div role="dialog" aria-modal="true"></div>');
    press("?", { shiftKey: true });
    expect(store.get().shortcutsOpen).toBe(false);
    dlg.remove();
    press("?", { shiftKey: true });
    expect(store.get().shortcutsOpen).toBe(true);
  });

  it.each([
    [{ key: "1", ctrlKey: true }, { mode: "library" }],
    [{ key: "2", ctrlKey: true }, { mode: "feeds", selectedFeedItemId: null }],
    [{ key: "b", ctrlKey: true }, { isSidebarOpen: false }],
    [{ key: "\\", ctrlKey: true }, { isSidebarOpen: false }],
    [{ key: "f", ctrlKey: true }, { searchOpen: true, searchFocusToken: 1 }],
    [{ key: "f", ctrlKey: true, shiftKey: true }, { searchOpen: false }],
  ])("%j changes the state to %j", (init, expected) => {
    const { store } = setup();
    store.set({ mode: "library", selectedFeedItemId: 4 });
    press(init.key, init);
    expect(store.get()).toMatchObject(expected);
  });

  it("Ctrl Shift L toggles the mode; Escape leaves Zen mode, then clears a selection", () => {
    const { store, theme } = setup();
    press("L", { ctrlKey: true, shiftKey: true });
    expect(theme.toggleMode).toHaveBeenCalledTimes(1);
    store.set({ zen: true, multiSelection: [1, 2] });
    press("Escape");
    expect(store.get()).toMatchObject({ zen: false, multiSelection: [1, 2] });
    press("Escape");
    expect(store.get().multiSelection).toEqual([]);
  });

  // z belongs to the window, not to the list: the list is not there in
  // the feed view or in Zen mode, and the focus may be anywhere.
  it.each([
    ["the library, focus on nothing", {}, ""],
    ["Zen mode, focus in the reader", { zen: true }, '<div tabindex="-1" class="reader"><p>text</p></div>'],
    ["the feed view, focus in the sidebar", { mode: "feeds" as const }, '<nav><button type="button">Feeds</button></nav>'],
    ["a text field", {}, '<input type="text">', false],
  ])("z undoes the newest open step from %s", (_where, state, html, undoes = true) => {
    const { store } = setup();
    resetUndoForTests();
    store.set(state);
    const focus = html ? mount(html).querySelector<HTMLElement>("[tabindex], button, input") : null;
    focus?.focus();
    const undone: string[] = [];
    offerUndo("first", async () => void undone.push("first"));
    offerUndo("second", async () => void undone.push("second"));
    const e = press("z", {}, focus ?? document.body);
    expect(undone).toEqual(undoes ? ["second"] : []);
    expect(e.defaultPrevented).toBe(undoes);
    resetUndoForTests();
  });
});
