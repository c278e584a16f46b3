// Toasts live outside React so that any module (settings store, bridge
// helpers, feed store) can raise one; the Toaster component renders the list.

export type ToastKind = "info" | "success" | "error";

/** A button on a toast; pressing it runs `run` and closes the toast. */
export interface ToastAction {
  label: string;
  run(): void;
}

export interface ToastOptions {
  kind?: ToastKind;
  /** A second, smaller line under the message. */
  description?: string;
  action?: ToastAction;
  /** How long the toast stays up; the kind's default when absent. */
  durationMs?: number;
}

export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
  description?: string;
  action?: ToastAction;
}

type Subscriber = (toasts: readonly Toast[]) => void;

let toasts: readonly Toast[] = [];
let nextId = 1;
const subscribers = new Set<Subscriber>();
export const TOAST_MS = 4000;

function publish(next: readonly Toast[]) {
  toasts = next;
  for (const s of subscribers) s(toasts);
}

const timers = new Map<number, ReturnType<typeof setTimeout>>();

export function dismissToast(id: number): void {
  clearTimeout(timers.get(id));
  timers.delete(id);
  if (toasts.some((t) => t.id === id)) publish(toasts.filter((t) => t.id !== id));
}

function arm(id: number, ms: number) {
  clearTimeout(timers.get(id));
  timers.set(
    id,
    setTimeout(() => {
      timers.delete(id);
      dismissToast(id);
    }, ms),
  );
}

function defaultDuration(kind: ToastKind): number {
  return kind === "error" ? TOAST_MS * 2 : TOAST_MS;
}

/**
 * Shows a toast. The same text (and description) already on screen is kept
 * up instead of stacked, except for toasts with an action: each of those
 * stands for its own undoable step, so it never merges with another.
 */
export function showToast(message: string, kindOrOptions: ToastKind | ToastOptions = "info"): number {
  const opts: ToastOptions = typeof kindOrOptions === "string" ? { kind: kindOrOptions } : kindOrOptions;
  const kind = opts.kind ?? "info";
  const ms = opts.durationMs ?? defaultDuration(kind);
  if (!opts.action) {
    const same = toasts.find((t) => !t.action && t.message === message && t.kind === kind && t.description === opts.description);
    if (same) {
      arm(same.id, ms);
      return same.id;
    }
  }
  const id = nextId++;
  const next: Toast = { id, kind, message };
  if (opts.description !== undefined) next.description = opts.description;
  if (opts.action) next.action = opts.action;
  publish([...toasts, next]);
  arm(id, ms);
  return id;
}

/** Runs a toast's action once and closes the toast. */
export function runToastAction(id: number): void {
  const t = toasts.find((x) => x.id === id);
  if (!t?.action) return;
  dismissToast(id);
  t.action.run();
}

type KindlessOptions = Omit<ToastOptions, "kind">;

export const toast = {
  info: (m: string, o: KindlessOptions = {}) => showToast(m, { ...o, kind: "info" }),
  success: (m: string, o: KindlessOptions = {}) => showToast(m, { ...o, kind: "success" }),
  error: (m: string, o: KindlessOptions = {}) => showToast(m, { ...o, kind: "error" }),
};

export function subscribeToasts(fn: Subscriber): () => void {
  subscribers.add(fn);
  return () => {
    subscribers.delete(fn);
  };
}

export function currentToasts(): readonly Toast[] {
  return toasts;
}

/** For tests: no toast on screen, no timer pending. */
export function resetToastsForTests(): void {
  for (const t of timers.values()) clearTimeout(t);
  timers.clear();
  publish([]);
}
