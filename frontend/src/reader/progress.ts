// Reading position goes to the core at most once a second while the user
// scrolls, and once more when the reader closes. A report the core would
// refuse (no paragraphs, an index outside the article) is never sent.

import { commands } from "../ipc/bridge";

export const SAVE_INTERVAL_MS = 1000;

type Send = (clipId: number, index: number, total: number) => Promise<unknown>;

const defaultSend: Send = (clipId, index, total) =>
  commands.saveReadingProgress(clipId, index, total).then((r) => {
    if (r.status === "error") console.warn("Failed to save reading progress:", r.error);
  });

export class ProgressSaver {
  private pending: { index: number; total: number } | null = null;
  private last: { index: number; total: number } | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private closed = false;

  constructor(
    private readonly clipId: number,
    private readonly send: Send = defaultSend,
  ) {}

  /** The position is already stored (the one the reader opened at): no need to send it. */
  known(index: number, total: number): void {
    this.last = { index, total };
  }

  report(index: number, total: number): void {
    if (this.closed || !Number.isInteger(index) || !Number.isInteger(total) || total < 1 || index < 0 || index >= total) return;
    this.pending = { index, total };
    if (!this.timer) this.sendPending();
  }

  private sendPending(): void {
    const p = this.pending;
    this.pending = null;
    if (!p || (this.last && this.last.index === p.index && this.last.total === p.total)) return;
    this.last = p;
    void this.send(this.clipId, p.index, p.total).catch((e) => console.warn("Failed to save reading progress:", e));
    this.timer = setTimeout(() => {
      this.timer = null;
      this.sendPending();
    }, SAVE_INTERVAL_MS);
  }

  /** The reader closes: what is still waiting goes now, and nothing after. */
  close(): void {
    if (this.closed) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.sendPending();
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.closed = true;
  }
}
