// The library's dialogs, drawn in the window's dialog host: the bulk delete
// confirmation, tagging many clips, saving, renaming and deleting a saved
// search, and deleting a tag with the saved searches that name it.

import { useState } from "react";
import { useTranslation } from "../i18n/i18n";
import { useAppStore } from "../main-window/appState";
import { TagDeleteDialog } from "../settings-window/tags/TagDeleteDialog";
import { ConfirmDialog, Dialog } from "../ui/Dialog";
import { toast } from "../ui/toast";
import { useSmallStore } from "../feeds/smallStore";
import { libraryRuntime, openLibraryDialog, type LibraryRuntime } from "./runtime";
import { trimWhiteSpace } from "./searchRules";

function NameDialog({ title, initial, confirm, onSubmit, onClose }: { title: string; initial: string; confirm: string; onSubmit(name: string): Promise<void>; onClose(): void }) {
  const { t } = useTranslation();
  const [value, setValue] = useState(initial);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      await onSubmit(value);
      onClose();
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={title}
      onClose={() => !busy && onClose()}
      footer={
        <>
          <button type="button" className="fl-button" onClick={onClose} disabled={busy}>
            {t("common.cancel")}
          </button>
          <button type="button" className="fl-button fl-button-primary" onClick={() => void submit()} disabled={busy}>
            {confirm}
          </button>
        </>
      }
    >
      <input
        className="fl-text-input"
        aria-label={t("common.name")}
        value={value}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          if (e.nativeEvent.isComposing || e.keyCode === 229) return;
          if (e.key === "Enter") {
            e.preventDefault();
            void submit();
          }
        }}
      />
      {error && (
        <p className="fl-error-text" role="alert">
          {error}
        </p>
      )}
    </Dialog>
  );
}

export function LibraryDialogs({ runtime: given }: { runtime?: LibraryRuntime }) {
  const { t } = useTranslation();
  const app = useAppStore();
  const runtime = given ?? libraryRuntime(app);
  const open = useSmallStore(runtime.dialog, (s) => s.open);
  const close = () => openLibraryDialog(runtime, null);
  if (!open) return null;

  switch (open.kind) {
    case "bulkDelete":
      return (
        <ConfirmDialog
          title={t("bulkActionBar.confirmTitle")}
          confirmLabel={t("common.delete")}
          danger
          onClose={close}
          onConfirm={() => {
            close();
            void runtime.actions.bulkDelete(open.ids);
          }}
        >
          <p>{t("bulkActionBar.confirmText", { count: open.ids.length })}</p>
        </ConfirmDialog>
      );
    case "bulkTag":
      return <NameDialog title={t("bulkActionBar.tagTitle")} initial="" confirm={t("bulkActionBar.tag")} onClose={close} onSubmit={(name) => runtime.actions.bulkTag(open.ids, name)} />;
    case "saveSearch": {
      const s = app.get();
      return (
        <NameDialog
          title={t("libraryList.saveSearchTitle")}
          initial={trimWhiteSpace(s.searchQuery)}
          confirm={t("common.save")}
          onClose={close}
          onSubmit={async (name) => {
            const cur = app.get();
            const r = await runtime.savedSearches.create(name, { query: cur.searchQuery, mode: cur.searchMode, targets: cur.searchTargets, tagId: cur.selectedTag?.id ?? null });
            toast.success(t(r.created ? "libraryList.searchSaved" : "libraryList.searchAlreadySaved"));
            window.dispatchEvent(new CustomEvent("farrowlune:saved-search-opened", { detail: r.saved.id }));
          }}
        />
      );
    }
    case "renameSavedSearch":
      return (
        <NameDialog
          title={t("libraryList.rename")}
          initial={open.saved.name}
          confirm={t("common.save")}
          onClose={close}
          onSubmit={async (name) => {
            await runtime.savedSearches.rename(open.saved, name);
          }}
        />
      );
    case "deleteSavedSearch":
      return (
        <ConfirmDialog
          title={t("libraryList.delete")}
          confirmLabel={t("common.delete")}
          danger
          onClose={close}
          onConfirm={() => {
            close();
            runtime.savedSearches.remove(open.saved).catch((e: Error) => toast.error(e.message));
          }}
        >
          <p>{t("libraryList.deleteSavedSearch", { name: open.saved.name })}</p>
        </ConfirmDialog>
      );
    case "deleteTag":
      return (
        <TagDeleteDialog
          tagId={open.tag.id}
          tagName={open.tag.name}
          onClose={close}
          onDeleted={(id) => {
            if (app.get().selectedTag?.id === id) app.set({ selectedTag: null });
            void runtime.tags.load();
          }}
        />
      );
  }
}
