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

export function showToast(message: string, kind: ToastKind = "info"): number {
  const id = nextId++;
  publish([...toasts, { id, kind, message }]);
  setTimeout(() => dismissToast(id), kind === "error" ? TOAST_MS * 2 : TOAST_MS);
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
