import { useEffect, useRef } from "react";
import { registerKeyHandler, type KeyPriority } from "./keyboard";

export function useKeyHandler(
  onKey: (e: KeyboardEvent) => boolean,
  opts: { enabled?: boolean; priority?: KeyPriority; allowInDialog?: boolean } = {},
): void {
  const ref = useRef(onKey);
  ref.current = onKey;
  const { enabled = true, priority = "action", allowInDialog = false } = opts;
  useEffect(
    () => registerKeyHandler({ enabled, priority, allowInDialog, onKey: (e) => ref.current(e) }),
    [enabled, priority, allowInDialog],
  );
}
