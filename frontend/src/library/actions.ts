// What the user does to clips, one or many at a time: flags, archive,
// delete and tag. Every flag change, archive and deletion offers Undo on
// its toast for 5 s, and z (a binding of the whole window, whichever pane
// has the focus) undoes the newest one still open. The list shows a change
// at once and takes it back when the core refuses it.
//
// The reader reuses these (star, archive, delete from its header) through
// `libraryActions()`.

import { openFailureText } from "../ui/openExternal";
import { commands } from "../ipc/bridge";
import type { Clip, ClipWithAccessTime } from "../ipc/types";
import { t } from "../i18n/i18n";
import type { AppStore } from "../main-window/appState";
import { recordOnboardingMission, type OnboardingMission } from "../onboarding/missions";
import { dismissToast, toast } from "../ui/toast";
import type { ClipTimeline } from "./timeline";

export const UNDO_MS = 5000;
/** The core takes at most this many clips per archive or deletion request. */
export const BATCH_LIMIT = 100;

export type Flag = "starred" | "readLater" | "archived";
type FlagFields = Pick<Clip, "starredAt" | "readLaterAt" | "archivedAt">;

interface UndoEntry {
  toastId: number;
  expires: number;
  run(): Promise<void>;
}

const undoStack: UndoEntry[] = [];

function now(): number {
  return Math.floor(Date.now() / 1000);
}

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function chunks<T>(list: readonly T[], size = BATCH_LIMIT): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

function runUndo(entry: UndoEntry): void {
  // a restore that did not happen says so
  void entry.run().catch((e) => toast.error(t("clipMenu.undoFailed", { error: message(e) })));
}

export interface UndoOffer {
  /** The step did not happen after all: its toast and its undo go. */
  withdraw(): void;
}

/**
 * Shows a toast whose Undo runs `undo` once (or z does), until 5 s after
 * `since`: the moment the user acted, so that a window the core counts
 * from its own request never ends before the toast's.
 */
export function offerUndo(text: string, undo: () => Promise<void>, since = Date.now()): UndoOffer {
  const entry: UndoEntry = { toastId: 0, expires: since + UNDO_MS, run: undo };
  const run = () => {
    const i = undoStack.indexOf(entry);
    if (i < 0) return;
    undoStack.splice(i, 1);
    runUndo(entry);
  };
  entry.toastId = toast.success(text, { action: { label: t("clipMenu.undo"), run }, durationMs: Math.max(0, entry.expires - Date.now()) });
  undoStack.push(entry);
  return {
    withdraw() {
      const i = undoStack.indexOf(entry);
      if (i >= 0) undoStack.splice(i, 1);
      dismissToast(entry.toastId);
    },
  };
}

/** z: undoes the newest step whose window is still open; false when there is none. */
export function undoNewest(): boolean {
  const at = Date.now();
  while (undoStack.length > 0) {
    const entry = undoStack.pop()!;
    if (entry.expires <= at) continue;
    dismissToast(entry.toastId);
    runUndo(entry);
    return true;
  }
  return false;
}

export function resetUndoForTests(): void {
  undoStack.length = 0;
}

function flagsAfter(before: FlagFields, flag: Flag, on: boolean, at: number): FlagFields {
  if (flag === "starred") return { ...before, starredAt: on ? at : null };
  if (flag === "readLater") return on ? { ...before, readLaterAt: at, archivedAt: null } : { ...before, readLaterAt: null, archivedAt: at };
  return on ? { ...before, archivedAt: at, readLaterAt: null } : { ...before, archivedAt: null, readLaterAt: at };
}

function isOn(c: FlagFields, flag: Flag): boolean {
  return (flag === "starred" ? c.starredAt : flag === "readLater" ? c.readLaterAt : c.archivedAt) != null;
}

const TOGGLE: Record<Flag, (id: number) => ReturnType<typeof commands.toggleStarred>> = {
  starred: (id) => commands.toggleStarred(id),
  readLater: (id) => commands.toggleReadLater(id),
  archived: (id) => commands.toggleArchived(id),
};

const MISSION: Record<Flag, OnboardingMission> = {
  starred: "mission_clip_starred",
  readLater: "mission_read_later",
  archived: "mission_clip_archived",
};

function flagToast(flag: Flag, on: boolean): string {
  if (flag === "starred") return t(on ? "clipMenu.starred" : "clipMenu.unstarred");
  const inReadLater = flag === "readLater" ? on : !on;
  return t(inReadLater ? "clipMenu.addedToReadLater" : "clipMenu.archived");
}

export interface LibraryActions {
  toggleFlag(clip: Pick<Clip, "id"> & Partial<FlagFields>, flag: Flag): Promise<void>;
  /** Archive for a Read Later clip, Read Later otherwise. */
  toggleReadingList(clip: Pick<Clip, "id"> & Partial<FlagFields>): Promise<void>;
  deleteClip(id: number): Promise<void>;
  bulkArchive(ids: number[]): Promise<void>;
  bulkStar(ids: number[]): Promise<void>;
  bulkReadLater(ids: number[]): Promise<void>;
  bulkDelete(ids: number[]): Promise<void>;
  bulkTag(ids: number[], tagName: string): Promise<void>;
  /** Opens the clip's page; `url` (the clip's address) names it in a failure. */
  openInBrowser(id: number, url?: string): Promise<void>;
  copyLink(url: string): Promise<void>;
}

export function createLibraryActions(app: AppStore, timeline: ClipTimeline): LibraryActions {
  const row = (id: number): ClipWithAccessTime | undefined => timeline.get().items.find((c) => c.id === id);
  const fieldsOf = (clip: Partial<FlagFields> & { id: number }): FlagFields => {
    const r = row(clip.id);
    return {
      starredAt: r?.starredAt ?? clip.starredAt ?? null,
      readLaterAt: r?.readLaterAt ?? clip.readLaterAt ?? null,
      archivedAt: r?.archivedAt ?? clip.archivedAt ?? null,
    };
  };
  const restore = (id: number, before: FlagFields) => {
    if (row(id)) timeline.patch(id, before);
    else void timeline.reload({ keep: true });
  };

  /** One toggle through the core, shown at once and taken back when refused; resolves to the new state. */
  async function toggle(id: number, flag: Flag, before: FlagFields): Promise<boolean | null> {
    const expected = !isOn(before, flag);
    timeline.patch(id, flagsAfter(before, flag, expected, now()));
    let r: Awaited<ReturnType<typeof commands.toggleStarred>>;
    try {
      r = await TOGGLE[flag](id);
    } catch (e) {
      r = { status: "error", error: message(e) };
    }
    if (r.status === "error") {
      restore(id, before);
      toast.error(r.error);
      return null;
    }
    if (r.data !== expected) timeline.patch(id, flagsAfter(before, flag, r.data, now()));
    if (r.data) recordOnboardingMission(app, MISSION[flag]);
    return r.data;
  }

  const actions: LibraryActions = {
    async toggleFlag(clip, flag) {
      const before = fieldsOf(clip);
      const state = await toggle(clip.id, flag, before);
      if (state === null) return;
      const after = flagsAfter(before, flag, state, now());
      offerUndo(flagToast(flag, state), async () => {
        // toggling again is the undo
        await toggle(clip.id, flag, after);
      });
    },

    toggleReadingList(clip) {
      const f = fieldsOf(clip);
      return actions.toggleFlag(clip, f.readLaterAt != null ? "archived" : "readLater");
    },

    async deleteClip(id) {
      const since = Date.now();
      const before = row(id);
      timeline.remove([id]);
      const request = commands.requestClipDeletion(id).catch((e) => ({ status: "error" as const, error: message(e) }));
      // The undo is there from the key press on: z while the request is
      // still on its way waits for it, rather than undoing an older step.
      const offer = offerUndo(
        t("clipMenu.deleted"),
        async () => {
          if ((await request).status === "ok") await undoDeletions([id], 1);
        },
        since,
      );
      const r = await request;
      if (r.status === "error") {
        offer.withdraw();
        if (before) void timeline.reload({ keep: true });
        toast.error(r.error);
      }
    },

    async bulkArchive(ids) {
      const formerReadLater = new Set(ids.filter((id) => row(id)?.readLaterAt != null));
      const archived: number[] = [];
      let failure: string | null = null;
      for (const batch of chunks(ids)) {
        const r = await commands.archiveClips(batch).catch((e) => ({ status: "error" as const, error: message(e) }));
        if (r.status === "error") {
          failure = r.error;
          break;
        }
        archived.push(...r.data);
      }
      const at = now();
      for (const id of archived) timeline.patch(id, { archivedAt: at, readLaterAt: null });
      app.set({ multiSelection: [] });
      if (archived.length > 0) recordOnboardingMission(app, "mission_clip_archived");
      if (failure !== null) {
        void timeline.reload({ keep: true });
        toast.error(failure);
      }
      if (archived.length === 0) return;
      // Only clips that came from Read Later go back there; the others were not in it.
      const back = archived.filter((id) => formerReadLater.has(id));
      offerUndo(t("clipMenu.archivedMany", { count: archived.length }), async () => {
        const results = await Promise.all(back.map((id) => commands.toggleArchived(id).catch((e) => ({ status: "error" as const, error: message(e) }))));
        const failed = results.find((x) => x.status === "error");
        void timeline.reload({ keep: true });
        if (failed && failed.status === "error") throw new Error(failed.error);
      });
    },

    async bulkStar(ids) {
      const targets = ids.filter((id) => row(id)?.starredAt == null);
      const done: number[] = [];
      for (const id of targets) {
        const before = fieldsOf({ id });
        const state = await toggle(id, "starred", before);
        if (state === true) done.push(id);
        if (state === null) break;
      }
      if (done.length === 0) return;
      offerUndo(t("clipMenu.starredMany", { count: done.length }), async () => {
        for (const id of done) await toggle(id, "starred", fieldsOf({ id }));
      });
    },

    async bulkReadLater(ids) {
      const targets = ids.filter((id) => row(id)?.readLaterAt == null);
      const done: number[] = [];
      for (const id of targets) {
        const state = await toggle(id, "readLater", fieldsOf({ id }));
        if (state === true) done.push(id);
        if (state === null) break;
      }
      app.set({ multiSelection: [] });
      if (done.length === 0) return;
      offerUndo(t("clipMenu.readLaterMany", { count: done.length }), async () => {
        for (const id of done) await toggle(id, "readLater", fieldsOf({ id }));
      });
    },

    async bulkDelete(ids) {
      const since = Date.now();
      timeline.remove(ids);
      app.set({ multiSelection: [] });
      const requested: number[] = [];
      let accepted = 0;
      let failure: string | null = null;
      const requests = (async () => {
        for (const batch of chunks(ids)) {
          const r = await commands.requestClipDeletions(batch).catch((e) => ({ status: "error" as const, error: message(e) }));
          if (r.status === "error") {
            failure = r.error;
            break;
          }
          requested.push(...batch);
          accepted += r.data;
        }
      })();
      // one undo brings back every batch, also when asked for while they are sent
      const offer = offerUndo(
        t("clipMenu.deletedMany", { count: ids.length }),
        async () => {
          await requests;
          if (requested.length > 0) await undoDeletions(requested, accepted);
        },
        since,
      );
      await requests;
      if (failure !== null) {
        void timeline.reload({ keep: true });
        toast.error(failure);
      }
      if (requested.length === 0) offer.withdraw();
    },

    async bulkTag(ids, tagName) {
      const name = tagName.trim();
      if (!name || ids.length === 0) return;
      const created = await commands.createTag(name);
      if (created.status === "error") {
        toast.error(created.error);
        return;
      }
      let tagged = 0;
      for (const id of ids) {
        const r = await commands.addTagToClip(id, created.data.id).catch((e) => ({ status: "error" as const, error: message(e) }));
        if (r.status === "error") {
          toast.error(r.error);
          break;
        }
        tagged++;
      }
      app.set({ multiSelection: [] });
      if (tagged > 0) toast.success(t("clipMenu.taggedMany", { count: tagged }));
    },

    async openInBrowser(id, url) {
      const r = await commands.openClip(id).catch((e) => ({ status: "error" as const, error: message(e) }));
      if (r.status === "error") toast.error(openFailureText(url ?? row(id)?.url, r.error));
    },

    async copyLink(url) {
      try {
        await navigator.clipboard.writeText(url);
        toast.info(t("clipMenu.linkCopied"));
      } catch (e) {
        toast.error(message(e));
      }
    },
  };

  /** Brings back the clips of a deletion request, of which the core took `expected`. */
  async function undoDeletions(ids: number[], expected: number): Promise<void> {
    const r = await commands.undoClipDeletions(ids);
    if (r.status === "error") throw new Error(r.error);
    // A finaliser that ran first has deleted them for good.
    if (r.data < expected) toast.error(t("clipMenu.tooLate"));
    void timeline.refreshInPlace(ids.length);
  }

  return actions;
}
