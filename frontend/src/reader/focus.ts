// The AI queue lets the summary and comments of the clip on screen pass
// ahead of background work. Every reader view says which clip it shows when
// it appears and that it shows nothing when it goes; the calls are numbered
// so the core can drop one that arrives late.

import { commands } from "../ipc/bridge";

// Seeded from the clock, not 0: after a reload the core still holds the old
// page's highest number and would drop every update below it.
let sequence = Date.now();

export function sendQueueFocus(clipId: number | null): void {
  const n = ++sequence;
  commands.setAiQueueFocusClip(clipId, n).then(
    (r) => {
      if (r.status === "error") console.warn("Failed to update AI queue focus:", r.error);
    },
    (e) => console.warn("Failed to update AI queue focus:", e),
  );
}
