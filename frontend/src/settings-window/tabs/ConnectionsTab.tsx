import { useEffect, useRef, useState } from "react";
import { commands } from "../../ipc/bridge";
import type { ImportStats, SyncResultResponse } from "../../ipc/types";
import { openFileDialog } from "../../ipc/dialog";
import { t as translate, useTranslation } from "../../i18n/i18n";
import { notice } from "../notice";
import { Row, Section, Spinner, SwitchRow } from "../controls";
import { errorText } from "../providers/rules";
import { switchValue, useSettingsRecords } from "../records";

function restartWatcher() {
  commands.restartObsidianWatcher().then(
    (r) => {
      if (r.status === "error") console.error("Failed to restart watcher:", r.error);
    },
    (e) => console.error("Failed to restart watcher:", e),
  );
}

/** The toast after "Import Changes": kind and text. */
export function importSummary(s: ImportStats, tr: (key: string, vars?: Record<string, number>) => string): { kind: "error" | "info" | "success"; text: string } {
  const errors = s.errors.length;
  if (errors > 0) return { kind: "error", text: tr("settings.obsidian.importErrors", { n: errors }) };
  const parts: string[] = [];
  const add = (n: number, key: string) => n > 0 && parts.push(tr(key, { n }));
  add(s.archivedCount, "settings.obsidian.archived");
  add(s.unarchivedCount, "settings.obsidian.unarchived");
  add(s.starredCount, "settings.obsidian.starred");
  add(s.unstarredCount, "settings.obsidian.unstarred");
  add(s.deletedCount, "settings.obsidian.deleted");
  if (parts.length === 0)
    return { kind: "info", text: tr("settings.obsidian.noChanges", { scannedCount: s.scannedCount, validItemCount: s.validItemCount }) };
  return { kind: "success", text: tr("settings.obsidian.scanned", { scannedCount: s.scannedCount }) + parts.join(", ") };
}

function ObsidianCard() {
  const { t } = useTranslation();
  const { app, update } = useSettingsRecords();
  const [busy, setBusy] = useState<"export" | "import" | null>(null);
  const [lastExport, setLastExport] = useState<SyncResultResponse | null>(null);
  const folder = app?.obsidianExportPath ?? null;
  const syncOn = switchValue(app, "obsidianSyncEnabled");

  const selectFolder = async () => {
    try {
      const picked = await openFileDialog({ title: t("settings.obsidian.selectFolder"), directory: true, multiple: false });
      if (!picked) return;
      await update({ obsidianExportPath: picked[0] });
      notice.success(picked[0]);
      restartWatcher();
    } catch (e) {
      notice.error(errorText(e));
    }
  };

  const run = async (which: "export" | "import") => {
    if (!folder) {
      notice.error(t("settings.obsidian.selectFolder"));
      return;
    }
    setBusy(which);
    try {
      if (which === "export") {
        const r = await commands.syncInboxToObsidianWithPath(folder, switchValue(app, "obsidianIncludeSummary"));
        if (r.status === "error") throw new Error(r.error);
        const s = r.data;
        setLastExport(s);
        const errors = s.errors.length;
        if (errors > 0) notice.error(t("settings.obsidian.exportErrors", { n: errors }));
        else notice.success(t("settings.obsidian.exportDone", { created: s.created, updated: s.updated, deleted: s.deleted }));
      } else {
        const r = await commands.importObsidianChangesWithPath(folder);
        if (r.status === "error") throw new Error(r.error);
        const summary = importSummary(r.data, t);
        notice.show(summary.text, summary.kind);
      }
    } catch (e) {
      notice.error(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  return (
    <Section title={t("settings.obsidian.title")}>
      <Row label={t("settings.obsidian.exportFolder")} description={folder ?? t("settings.obsidian.noFolder")}>
        <button type="button" className="fl-button" onClick={() => void selectFolder()}>
          {t("settings.obsidian.selectFolder")}
        </button>
      </Row>
      <SwitchRow
        label={t("settings.obsidian.autoSync")}
        description={t("settings.obsidian.autoSyncDescription")}
        checked={syncOn}
        disabled={!folder && !syncOn}
        onChange={(v) => {
          void update({ obsidianSyncEnabled: v }).then(restartWatcher);
        }}
      />
      <SwitchRow
        label={t("settings.obsidian.includeSummary")}
        checked={switchValue(app, "obsidianIncludeSummary")}
        onChange={(v) => void update({ obsidianIncludeSummary: v })}
      />
      <SwitchRow
        label={t("settings.obsidian.includePerspectives")}
        checked={switchValue(app, "obsidianIncludePerspectives")}
        onChange={(v) => void update({ obsidianIncludePerspectives: v })}
      />
      <Row
        label={t("settings.obsidian.manualSync")}
        description={
          lastExport
            ? t("settings.obsidian.lastExport", { created: lastExport.created, updated: lastExport.updated, deleted: lastExport.deleted })
            : undefined
        }
      >
        <div className="fl-button-row">
          <button type="button" className="fl-button" disabled={busy !== null} onClick={() => void run("export")}>
            {busy === "export" && <Spinner />}
            {t("settings.obsidian.export")}
          </button>
          <button type="button" className="fl-button" disabled={busy !== null} onClick={() => void run("import")}>
            {busy === "import" && <Spinner />}
            {t("settings.obsidian.import")}
          </button>
        </div>
      </Row>
    </Section>
  );
}

type Client = "claude" | "cursor" | "codex";
const CLIENTS: { id: Client; label: string; field: "claudeJson" | "command" | "codexJson"; button: string; copied: string }[] = [
  { id: "claude", label: "Claude", field: "claudeJson", button: "settings.mcp.copyConfig", copied: "settings.mcp.claudeConfig" },
  { id: "cursor", label: "Cursor", field: "command", button: "settings.mcp.copyCommand", copied: "settings.mcp.cursorCommand" },
  { id: "codex", label: "Codex", field: "codexJson", button: "settings.mcp.copyConfig", copied: "settings.mcp.codexConfig" },
];

function McpCard() {
  const { t } = useTranslation();
  const [config, setConfig] = useState<Record<string, unknown> | null>(null);
  const [loading, setLoading] = useState(true);
  const [client, setClient] = useState<Client>("claude");
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    commands.getMcpStdioConfig().then(
      (r) => {
        if (r.status === "error") notice.error(r.error);
        else setConfig((r.data as Record<string, unknown>) ?? null);
        setLoading(false);
      },
      (e) => {
        console.error("Failed to load MCP settings:", e);
        notice.error(translate("settings.mcp.loadFailed"));
        setLoading(false);
      },
    );
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
    // the card loads once, when it is built
  }, []);

  const pick = (c: Client) => {
    setClient(c);
    setCopied(false);
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  const entry = CLIENTS.find((c) => c.id === client)!;
  const code = config && typeof config[entry.field] === "string" ? (config[entry.field] as string) : "";
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(code);
      notice.success(t("settings.mcp.copied", { label: t(entry.copied) }));
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        timer.current = null;
        setCopied(false);
      }, 2000);
    } catch (e) {
      console.error("Copy failed:", e);
      notice.error(t("settings.mcp.copyFailed"));
    }
  };

  return (
    <Section title={t("settings.mcp.title")}>
      <Row label={t("settings.mcp.heading")} description={t("settings.mcp.description")} />
      {loading ? (
        <p className="fl-muted">{t("common.loading")}</p>
      ) : !config ? (
        <p className="fl-muted">{t("settings.mcp.notAvailable")}</p>
      ) : (
        <div className="fl-mcp">
          <div className="fl-segmented" role="radiogroup" aria-label={t("settings.mcp.client")}>
            {CLIENTS.map((c) => (
              <button key={c.id} type="button" role="radio" aria-checked={client === c.id} className={client === c.id ? "is-active" : ""} onClick={() => pick(c.id)}>
                {c.label}
              </button>
            ))}
          </div>
          <p>{t(`settings.mcp.${client}.description`)}</p>
          <h4>{t("settings.mcp.setupInstructions")}</h4>
          <ol>
            {[1, 2, 3].map((n) => (
              <li key={n}>{t(`settings.mcp.${client}.step${n}`)}</li>
            ))}
          </ol>
          <div className="fl-code-block">
            <pre>
              <code>{code}</code>
            </pre>
            <button type="button" className="fl-button" onClick={() => void copy()}>
              {copied ? t("settings.mcp.copiedButton") : t(entry.button)}
            </button>
          </div>
        </div>
      )}
    </Section>
  );
}

export function ConnectionsTab() {
  return (
    <>
      <ObsidianCard />
      <McpCard />
    </>
  );
}
