// The front end's door to the core: the generated command wrappers plus
// events and local storage. Views import from here, never from core.ts.

import { emit as coreEmit, listen as coreListen, Channel } from "./core";

export { commands, type Result } from "./commands";
export { Channel };

export type Unlisten = () => void;

/** Broadcasts an event to every window. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return coreEmit(event, payload);
}

/** Subscribes to a broadcast event; resolves to the unsubscribe function. */
export async function listen<T>(event: string, fn: (payload: T) => void): Promise<Unlisten> {
  return coreListen<T>(event, fn);
}

/**
 * Subscribes without ever throwing: a failure to subscribe is logged, and the
 * returned unsubscribe works even when called before the subscription
 * finished (it then unsubscribes as soon as it does).
 */
export function safeListen<T>(event: string, fn: (payload: T) => void): Unlisten {
  let off: Unlisten | null = null;
  let cancelled = false;
  listen<T>(event, fn).then(
    (u) => {
      if (cancelled) u();
      else off = u;
    },
    (e) => console.error(`Failed to listen to ${event}:`, e),
  );
  return () => {
    cancelled = true;
    if (off) {
      off();
      off = null;
    }
  };
}

/** Local storage read that swallows storage errors (yields null). */
export function storageGet(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** Local storage write that swallows storage errors. */
export function storageSet(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // storage full or disabled: the value simply is not kept
  }
}

export type WindowLabel = "main" | "settings" | "logs" | "statistics";

/** This window's label, known from the route it was opened on. */
export function windowLabel(path: string = window.location.pathname): WindowLabel {
  if (path.startsWith("/settings")) return "settings";
  if (path.startsWith("/logs")) return "logs";
  if (path.startsWith("/statistics")) return "statistics";
  return "main";
}
