// The window's one key handler. "system" handlers see a key in the capture
// phase, "action" handlers in the bubble phase and only when nobody took it.
// Nothing fires while the user types, works a resize separator, or has a
// dialog open (unless a handler asks for dialogs).

import { platform } from "../platform";

export type KeyPriority = "system" | "action";

export interface KeyHandler {
  enabled: boolean;
  priority: KeyPriority;
  allowInDialog?: boolean;
  /** Returns true when it consumed the key. */
  onKey(event: KeyboardEvent): boolean;
}

const handlers: KeyHandler[] = [];
const consumed = new WeakSet<Event>();
let dragging = false;
let installed = false;

const NON_TEXT_INPUTS = new Set(["checkbox", "radio", "button", "submit", "reset", "range", "color", "file", "image"]);
const SEPARATOR_KEYS = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "Enter", "F6"]);

export function isTypingTarget(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLInputElement) return !NON_TEXT_INPUTS.has(el.type);
  const h = el as HTMLElement;
  if (h.isContentEditable) return true;
  const ce = h.getAttribute?.("contenteditable");
  return ce !== null && ce !== undefined && ce !== "false";
}

export function isDialogOpen(): boolean {
  return document.querySelector('dialog[open], [role="dialog"][aria-modal="true"], [role="alertdialog"]') !== null;
}

/** Views that drag things say so; Escape then belongs to the drag. */
export function setDragging(on: boolean): void {
  dragging = on;
}

function blocked(event: KeyboardEvent): boolean {
  const target = (event.target instanceof Element ? event.target : null) ?? document.activeElement;
  if (isTypingTarget(target) || isTypingTarget(document.activeElement)) return true;
  if (SEPARATOR_KEYS.has(event.key) && target?.closest?.('[role="separator"]')) return true;
  if (event.key === "Escape" && dragging) return true;
  return false;
}

function run(event: KeyboardEvent, priority: KeyPriority) {
  if (consumed.has(event)) return;
  if (priority === "action" && event.defaultPrevented) return;
  if (blocked(event)) return;
  const dialog = isDialogOpen();
  // the newest registration gets the first look
  for (let i = handlers.length - 1; i >= 0; i--) {
    const h = handlers[i];
    if (!h.enabled || h.priority !== priority) continue;
    if (dialog && !h.allowInDialog) continue;
    if (h.onKey(event)) {
      consumed.add(event);
      event.preventDefault();
      event.stopPropagation();
      return;
    }
  }
}

const onCapture = (e: KeyboardEvent) => run(e, "system");
const onBubble = (e: KeyboardEvent) => run(e, "action");

export function installKeyboard(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("keydown", onCapture, true);
  window.addEventListener("keydown", onBubble, false);
  window.addEventListener("dragstart", () => setDragging(true));
  window.addEventListener("dragend", () => setDragging(false));
  window.addEventListener("drop", () => setDragging(false));
}

export function registerKeyHandler(h: KeyHandler): () => void {
  installKeyboard();
  handlers.push(h);
  return () => {
    const i = handlers.indexOf(h);
    if (i >= 0) handlers.splice(i, 1);
  };
}

/** Cmd on macOS, Ctrl elsewhere. */
export function isMod(e: KeyboardEvent): boolean {
  return platform() === "macos" ? e.metaKey : e.ctrlKey;
}

export function noModifiers(e: KeyboardEvent): boolean {
  return !e.metaKey && !e.ctrlKey && !e.altKey;
}

/** Display form: "⌘⇧L" on macOS, "Ctrl+Shift+L" elsewhere. */
export function formatShortcut(keys: string[], p = platform()): string {
  const mac: Record<string, string> = { Mod: "⌘", Cmd: "⌘", Shift: "⇧", Alt: "⌥", Ctrl: "⌃" };
  const other: Record<string, string> = { Mod: "Ctrl", Cmd: "Ctrl", Shift: "Shift", Alt: "Alt", Ctrl: "Ctrl" };
  if (p === "macos") return keys.map((k) => mac[k] ?? k).join("");
  return keys.map((k) => other[k] ?? k).join("+");
}
