// A minimal observable value for the feed views' stores: outside React so
// that event listeners and timers can change it, read in React through
// useSyncExternalStore.

import { useSyncExternalStore } from "react";

export interface SmallStore<T> {
  get(): T;
  set(patch: Partial<T> | ((s: T) => Partial<T>)): void;
  subscribe(fn: () => void): () => void;
}

export function createSmallStore<T extends object>(initial: T): SmallStore<T> {
  let state = initial;
  const subs = new Set<() => void>();
  return {
    get: () => state,
    set(patch) {
      const p = typeof patch === "function" ? patch(state) : patch;
      state = { ...state, ...p };
      for (const s of [...subs]) s();
    },
    subscribe(fn) {
      subs.add(fn);
      return () => {
        subs.delete(fn);
      };
    },
  };
}

export function useSmallStore<T, R>(store: SmallStore<T>, select: (s: T) => R): R {
  return useSyncExternalStore(
    store.subscribe,
    () => select(store.get()),
    () => select(store.get()),
  );
}
