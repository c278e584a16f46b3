// What the user is told after a refresh: the toasts for a report of all
// feeds (id 0) or of one feed or folder.

import type { RefreshReport } from "../ipc/types";
import { showToast, type ToastKind } from "../ui/toast";

export interface Notice {
  kind: ToastKind;
  message: string;
  description?: string;
  durationMs?: number;
}

export const NOTICE_MS = 5000;

/**
 * The truncation notice stands on its own; then either the error notice or,
 * without errors, the result. `all` is a refresh of all feeds.
 */
export function refreshNotices(report: RefreshReport, all: boolean): Notice[] {
  const out: Notice[] = [];
  const truncated = report.truncatedFeeds.length;
  const errors = report.errors.length;
  const n = report.totalInserted;
  if (truncated > 0) {
    out.push({
      kind: "info",
      message: `${truncated} ${truncated === 1 ? "feed" : "feeds"} reached max items limit`,
      description: "Adjust the limit in Settings > Feeds if needed.",
      durationMs: NOTICE_MS,
    });
  }
  if (errors > 0) {
    out.push({
      kind: "error",
      message: all ? `Feed refresh completed with ${errors} ${errors === 1 ? "error" : "errors"}` : "Failed to refresh feed",
      description: n > 0 ? `Found ${n} new items, but some feeds failed.` : "Could not update the feed.",
      durationMs: NOTICE_MS,
    });
  } else if (n > 0) {
    out.push({ kind: "success", message: all ? "Refreshed all feeds" : "Refreshed feed", description: `Found ${n} new items.` });
  } else {
    out.push({ kind: "info", message: all ? "Feeds are up to date" : "Feed is up to date" });
  }
  return out;
}

export function showRefreshNotices(report: RefreshReport, all: boolean): void {
  for (const n of refreshNotices(report, all)) {
    showToast(n.message, { kind: n.kind, description: n.description, durationMs: n.durationMs });
  }
}
