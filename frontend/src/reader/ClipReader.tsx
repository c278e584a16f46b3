// The reader column's slot: one reader view per shown clip (a new one when
// the clip changes), or the empty reader. Each tells the AI queue which clip
// is on screen. Beside it, the reader's entries of the clip menu.

import { useEffect, type ReactNode } from "react";
import { t, useTranslation } from "../i18n/i18n";
import { commands } from "../ipc/bridge";
import type { Clip } from "../ipc/types";
import { useAppStore, type AppStore } from "../main-window/appState";
import { registerClipMenuItems, type ClipMenuItem } from "../library/ClipMenu";
import { toast } from "../ui/toast";
import { sendQueueFocus } from "./focus";
import { generatePerspectives, perspectiveRequests } from "./perspectives";
import { errorText } from "./records";
import { refetchClip, refetching } from "./refetch";
import { askReader } from "./requests";
import { ReaderView } from "./ReaderView";

function Focused({ clipId, children }: { clipId: number | null; children: ReactNode }) {
  useEffect(() => {
    sendQueueFocus(clipId);
    return () => sendQueueFocus(null);
  }, [clipId]);
  return <>{children}</>;
}

function EmptyReader() {
  const { t: tr } = useTranslation();
  return <div className="fl-reader-empty fl-muted" data-testid="reader-empty">{tr("reader.empty")}</div>;
}

export function ClipReader({ clipId }: { clipId: number | null }) {
  if (clipId === null) {
    return (
      <Focused key="empty" clipId={null}>
        <EmptyReader />
      </Focused>
    );
  }
  return (
    <Focused key={clipId} clipId={clipId}>
      <ReaderView clipId={clipId} />
    </Focused>
  );
}

async function resetProgress(clipId: number): Promise<void> {
  const r = await commands.resetReadingProgress(clipId).catch((e) => ({ status: "error" as const, error: errorText(e) }));
  if (r.status === "error") toast.error(errorText(r.error));
  else toast.success(t("reader.progressReset"));
}

/** The reader's entries in every clip menu. */
export function readerMenuItems(app: AppStore, clip: Clip): ClipMenuItem[] {
  const cfg = app.get().appConfig;
  const items: ClipMenuItem[] = [{ id: "tags", order: 50, icon: "tag", label: t("reader.tagsMenu"), run: () => askReader(app, clip.id, "tags") }];
  if (cfg.enablePerspectivesFeature !== false) {
    const busy = perspectiveRequests.get().inFlight.includes(clip.id);
    items.push({ id: "comments", order: 65, icon: "messages-square", label: t("reader.generateComments"), disabled: busy, run: () => void generatePerspectives(clip.id) });
  }
  items.push({ id: "edit-title", order: 70, icon: "pencil", label: t("reader.editTitle"), run: () => askReader(app, clip.id, "editTitle") });
  const fetching = refetching.get().ids.includes(clip.id);
  items.push({
    id: "refetch",
    order: 80,
    icon: "refresh-cw",
    label: t(fetching ? "reader.refetching" : "reader.refetch"),
    disabled: fetching,
    run: () =>
      void refetchClip(clip).then((ok) => {
        if (ok) toast.success(t("reader.refetched"));
      }),
  });
  if (cfg.enableReadingProgress !== false) items.push({ id: "reset-progress", order: 85, icon: "rotate-ccw", label: t("reader.resetProgress"), run: () => void resetProgress(clip.id) });
  return items;
}

/** Mounted once in the main window: adds the reader's clip menu entries. */
export function ReaderRuntime() {
  const app = useAppStore();
  useEffect(() => registerClipMenuItems((clip) => readerMenuItems(app, clip)), [app]);
  return null;
}
