// Toasts live outside React so that any module (settings store, bridge
// helpers) can raise one; the Toaster component renders the list.

export type ToastKind = "info" | "success" | "error";
export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
}

type Subscriber = (toasts: readonly Toast[]) => void;

let toasts: readonly Toast[] = [];
let nextId = 1;
const subscribers = new Set<Subscriber>();
const TOAST_MS = 4000;

function publish(next: readonly Toast[]) {
  toasts = next;
  for (const s of subscribers) s(toasts);
}

export function dismissToast(id: number): void {
  publish(toasts.filter((t) => t.id !== id));
}

const timers = new Map<number, ReturnType<typeof setTimeout>>();

function arm(id: number, kind: ToastKind) {
  clearTimeout(timers.get(id));
  timers.set(
    id,
    setTimeout(() => {
      timers.delete(id);
      dismissToast(id);
    }, kind === "error" ? TOAST_MS * 2 : TOAST_MS),
  );
}

/** Shows a toast; the same text already on screen is kept up instead of stacked. */
export function showToast(message: string, kind: ToastKind = "info"): number {
  const same = toasts.find((t) => t.message === message && t.kind === kind);
  if (same) {
    arm(same.id, kind);
    return same.id;
  }
  const id = nextId++;
  publish([...toasts, { id, kind, message }]);
  arm(id, kind);
  return id;
}

export const toast = {
  info: (m: string) => showToast(m, "info"),
  success: (m: string) => showToast(m, "success"),
  error: (m: string) => showToast(m, "error"),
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
