// OPML export and import from the settings (and the first-run guide): the
// file dialogs, the commands and what the user is told.

import { commands } from "../ipc/bridge";
import { openFileDialog, saveFileDialog } from "../ipc/dialog";
import type { OpmlFeed } from "../ipc/types";
import { t } from "../i18n/i18n";
import { notice } from "./notice";

/** "farrowlune_feeds_YYYYMMDD.opml" with today's local date. */
export function opmlExportFileName(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `farrowlune_feeds_${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}.opml`;
}

/** Asks for a file and writes the feeds there; `busy` is on while the command runs. */
export async function exportOpmlWithDialog(busy: (on: boolean) => void): Promise<void> {
  try {
    const path = await saveFileDialog({ defaultPath: opmlExportFileName(), filters: [{ name: "OPML", extensions: ["opml"] }] });
    if (!path) return;
    busy(true);
    const r = await commands.exportOpmlFeeds(path);
    if (r.status === "error") notice.error(r.error);
    else notice.success(t("settings.feeds.exported", { count: r.data }));
  } catch (e) {
    console.error("Failed to export OPML:", e);
    notice.error(t("settings.feeds.exportFailed"));
  } finally {
    busy(false);
  }
}

/**
 * Asks for a file, reads its feeds and subscribes to all of them; when any
 * was added, all feeds are refreshed in the background. Resolves to the
 * number added (0 when nothing was imported).
 */
export async function importOpmlWithDialog(busy: (on: boolean) => void): Promise<number> {
  try {
    const picked = await openFileDialog({ multiple: false, filters: [{ name: "OPML", extensions: ["opml", "xml"] }] });
    if (!picked) return 0;
    const parsed = await commands.parseOpml(picked[0]);
    if (parsed.status === "error") {
      notice.error(parsed.error);
      return 0;
    }
    const feeds = ((parsed.data as { feeds?: OpmlFeed[] }).feeds ?? []) as OpmlFeed[];
    if (feeds.length === 0) {
      notice.info(t("settings.feeds.noFeedsInOpml"));
      return 0;
    }
    busy(true);
    const r = await commands.importOpmlFeeds(feeds);
    if (r.status === "error") {
      notice.error(r.error);
      return 0;
    }
    const report = r.data as { feedsAdded?: number; feedsSkipped?: number };
    const added = report.feedsAdded ?? 0;
    notice.success(t("settings.feeds.imported", { added, skipped: report.feedsSkipped ?? 0 }));
    if (added > 0) {
      commands.refreshAllFeeds().then(
        (res) => {
          if (res.status === "error") console.error("[OPML Import] Background refresh failed:", res.error);
        },
        (e) => console.error("[OPML Import] Background refresh failed:", e),
      );
    }
    return added;
  } catch (e) {
    console.error("Failed to import OPML:", e);
    notice.error(t("settings.feeds.importFailed"));
    return 0;
  } finally {
    busy(false);
  }
}
