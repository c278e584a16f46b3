// "Manage Tags": every tag in use with its clip count, renamed in place or
// deleted through the impact dialog.

import { useCallback, useEffect, useState } from "react";
import { commands, safeListen } from "../../ipc/bridge";
import { useTranslation } from "../../i18n/i18n";
import { notice } from "../notice";
import { Spinner } from "../controls";
import { TagDeleteDialog } from "./TagDeleteDialog";

interface TagRow {
  id: number;
  name: string;
  usageCount: number;
}

function RenameField({ initial, onSave, onCancel }: { initial: string; onSave(name: string): void; onCancel(): void }) {
  const { t } = useTranslation();
  const [value, setValue] = useState(initial);
  const save = () => {
    const name = value.trim();
    if (name) onSave(name);
  };
  return (
    <span className="fl-tag-rename">
      <input
        autoFocus
        aria-label={t("settings.tags.newName")}
        value={value}
        onChange={(e) => setValue(e.target.value)}
        onKeyDown={(e) => {
          // an input method's Enter confirms its own text, not the rename
          if (e.nativeEvent.isComposing || e.keyCode === 229) return;
          if (e.key === "Enter") {
            e.preventDefault();
            save();
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }}
      />
      <button type="button" className="fl-button fl-button-primary" onClick={save}>
        {t("common.save")}
      </button>
      <button type="button" className="fl-button" onClick={onCancel}>
        {t("common.cancel")}
      </button>
    </span>
  );
}

export function TagManager() {
  const { t } = useTranslation();
  const [tags, setTags] = useState<TagRow[] | null>(null);
  const [editing, setEditing] = useState<number | null>(null);
  const [deleting, setDeleting] = useState<TagRow | null>(null);

  const load = useCallback(async () => {
    try {
      const r = await commands.getAllTags(null, null, null, null);
      if (r.status === "error") throw new Error(r.error);
      setTags((r.data as unknown as TagRow[]) ?? []);
    } catch (e) {
      console.error("Failed to load tags:", e);
      setTags([]);
    }
  }, []);

  useEffect(() => {
    void load();
    const offs = ["tag-renamed", "tag-deleted"].map((ev) => safeListen(ev, () => void load()));
    return () => offs.forEach((off) => off());
  }, [load]);

  const rename = async (tag: TagRow, name: string) => {
    if (name === tag.name) return setEditing(null);
    const r = await commands.renameTag(tag.id, name).catch((e) => ({ status: "error" as const, error: String(e) }));
    if (r.status === "error") {
      notice.error(t("settings.tags.renameFailed", { error: r.error }));
      return;
    }
    setEditing(null);
    await load();
  };

  if (tags === null) return <Spinner />;
  if (tags.length === 0)
    return (
      <div className="fl-empty">
        <p>{t("settings.tags.empty")}</p>
        <p className="fl-muted">{t("settings.tags.emptyHint")}</p>
      </div>
    );
  return (
    <>
      <ul className="fl-tag-list">
        {tags.map((tag) => (
          <li key={tag.id} className="fl-tag-row">
            {editing === tag.id ? (
              <RenameField initial={tag.name} onSave={(n) => void rename(tag, n)} onCancel={() => setEditing(null)} />
            ) : (
              <>
                <span className="fl-tag-name">{tag.name}</span>
                <span className="fl-muted">{t("settings.tags.clipCount", { count: tag.usageCount })}</span>
                <span className="fl-tag-actions">
                  <button type="button" className="fl-button" onClick={() => setEditing(tag.id)}>
                    {t("settings.tags.rename")}
                  </button>
                  <button type="button" className="fl-button" onClick={() => setDeleting(tag)}>
                    {t("common.delete")}
                  </button>
                </span>
              </>
            )}
          </li>
        ))}
      </ul>
      {deleting && (
        <TagDeleteDialog tagId={deleting.id} tagName={deleting.name} onClose={() => setDeleting(null)} onDeleted={() => void load()} />
      )}
    </>
  );
}
