// Deleting a tag together with the saved searches that name it. The user
// confirms the impact shown; the core deletes only if that impact still
// holds and otherwise answers with the current one, which is shown instead.
// The library's tag list opens the same dialog.

import { useEffect, useRef, useState } from "react";
import { commands } from "../../ipc/bridge";
import type { TagDeleteImpact } from "../../ipc/types";
import { useTranslation } from "../../i18n/i18n";
import { Dialog } from "../../ui/Dialog";
import { Spinner } from "../controls";
import { errorText } from "../providers/rules";

export interface SavedSearchDependency {
  id: number;
  name: string;
  query: string;
  searchMode: string;
  searchTargets: string[];
}

export interface TagImpact {
  tagName: string;
  clipUsageCount: number;
  dependentSavedSearches: SavedSearchDependency[];
}

type Phase =
  | { kind: "loading" }
  | { kind: "ready"; impact: TagImpact; changed: boolean; failed: boolean }
  | { kind: "unchecked" };

export function TagDeleteDialog({
  tagId,
  tagName,
  onClose,
  onDeleted,
}: {
  tagId: number;
  tagName: string;
  onClose(): void;
  onDeleted?(tagId: number): void;
}) {
  const { t } = useTranslation();
  const [phase, setPhase] = useState<Phase>({ kind: "loading" });
  const [deleting, setDeleting] = useState(false);
  const query = useRef(0);

  useEffect(() => {
    const mine = ++query.current;
    setPhase({ kind: "loading" });
    commands.getTagDeleteImpactForSavedSearches(tagId).then(
      (r) => {
        // only the newest question's answer counts
        if (mine !== query.current) return;
        if (r.status === "error") {
          console.error("Failed to check tag delete impact:", r.error);
          setPhase({ kind: "unchecked" });
        } else setPhase({ kind: "ready", impact: r.data as unknown as TagImpact, changed: false, failed: false });
      },
      (e) => {
        if (mine !== query.current) return;
        console.error("Failed to check tag delete impact:", e);
        setPhase({ kind: "unchecked" });
      },
    );
    return () => {
      query.current++;
    };
  }, [tagId]);

  const confirm = async () => {
    if (phase.kind !== "ready") return;
    setDeleting(true);
    try {
      const r = await commands.deleteTagWithSavedSearches(tagId, phase.impact as unknown as TagDeleteImpact);
      if (r.status === "error") throw new Error(r.error);
      const reply = r.data as { status?: string; impact?: TagImpact };
      if (reply.status === "impact_changed" && reply.impact) {
        setPhase({ kind: "ready", impact: reply.impact, changed: true, failed: false });
        setDeleting(false);
        return;
      }
      setDeleting(false);
      onDeleted?.(tagId);
      onClose();
    } catch (e) {
      console.error("Failed to delete tag:", errorText(e));
      setPhase({ ...phase, failed: true, changed: false });
      setDeleting(false);
    }
  };

  const impact = phase.kind === "ready" ? phase.impact : null;
  const dependants = impact?.dependentSavedSearches ?? [];
  return (
    <Dialog
      title={t("settings.tags.deleteTitle")}
      onClose={() => !deleting && onClose()}
      footer={
        <>
          <button type="button" className="fl-button" onClick={onClose} disabled={deleting}>
            {t("common.cancel")}
          </button>
          {impact && (
            <button type="button" className="fl-button fl-button-danger" onClick={() => void confirm()} disabled={deleting}>
              {dependants.length > 0 ? t("settings.tags.deleteWithSearches") : t("common.delete")}
            </button>
          )}
        </>
      }
    >
      <p>{t("settings.tags.deleteQuestion", { name: impact?.tagName ?? tagName })}</p>
      {phase.kind === "loading" && (
        <p className="fl-muted">
          <Spinner /> {t("settings.tags.checkingImpact")}
        </p>
      )}
      {phase.kind === "unchecked" && (
        <p className="fl-error-text" role="alert">
          {t("settings.tags.impactFailed")}
        </p>
      )}
      {impact && impact.clipUsageCount > 0 && <p>{t("settings.tags.usedInClips", { count: impact.clipUsageCount })}</p>}
      {dependants.length > 0 && (
        <>
          <p>{t("settings.tags.usedBySearches", { count: dependants.length })}</p>
          <ul className="fl-tag-dependants">
            {dependants.map((s) => (
              <li key={s.id}>
                <strong>{s.name}</strong> <span className="fl-muted">{s.query || "—"}</span>{" "}
                <span className="fl-muted">
                  ({s.searchMode}; {s.searchTargets.join(", ")})
                </span>
              </li>
            ))}
          </ul>
          <p>{t("settings.tags.searchesDeleted")}</p>
        </>
      )}
      {phase.kind === "ready" && phase.changed && (
        <p className="fl-warning-text" role="status">
          {t("settings.tags.impactChanged")}
        </p>
      )}
      {phase.kind === "ready" && phase.failed && (
        <p className="fl-error-text" role="alert">
          {t("settings.tags.deleteFailed")}
        </p>
      )}
    </Dialog>
  );
}
