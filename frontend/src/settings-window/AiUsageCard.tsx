// Token and call totals over the whole AI usage log, with its reset.

import { useCallback, useEffect, useState } from "react";
import { commands } from "../ipc/bridge";
import { useTranslation } from "../i18n/i18n";
import { notice } from "./notice";
import { Section } from "./controls";
import { ConfirmDialog } from "../ui/Dialog";

interface Totals {
  total: number;
  calls: number;
  input: number;
  output: number;
}

const ZERO: Totals = { total: 0, calls: 0, input: 0, output: 0 };

export function sumUsage(rows: unknown): Totals {
  if (!Array.isArray(rows)) return ZERO;
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return rows.reduce<Totals>(
    (acc, r: Record<string, unknown>) => ({
      total: acc.total + n(r?.total_tokens),
      calls: acc.calls + n(r?.call_count),
      input: acc.input + n(r?.prompt_tokens),
      output: acc.output + n(r?.completion_tokens),
    }),
    ZERO,
  );
}

export function AiUsageCard() {
  const { t, language } = useTranslation();
  const [totals, setTotals] = useState<Totals>(ZERO);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);

  const load = useCallback(async () => {
    try {
      const r = await commands.getAiUsageHistory(null);
      if (r.status === "error") throw new Error(r.error);
      setTotals(sumUsage(r.data));
    } catch (e) {
      console.error("Failed to load AI statistics:", e);
      setTotals(ZERO);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const reset = async () => {
    setBusy(true);
    try {
      const r = await commands.resetAiUsage();
      if (r.status === "error") throw new Error(r.error);
      notice.success(t("settings.statistics.resetDialog.success"));
      setConfirming(false);
      await load();
    } catch (e) {
      console.error("Failed to reset AI usage:", e);
      notice.error(t("settings.statistics.resetDialog.error"));
    } finally {
      setBusy(false);
    }
  };

  const fmt = (v: number) => v.toLocaleString(language);
  const cells: [string, number][] = [
    ["settings.statistics.totalTokens", totals.total],
    ["settings.statistics.apiCalls", totals.calls],
    ["settings.statistics.inputTokens", totals.input],
    ["settings.statistics.outputTokens", totals.output],
  ];
  return (
    <Section title={t("settings.statistics.aiUsage")}>
      <dl className="fl-usage-grid">
        {cells.map(([key, v]) => (
          <div key={key} className="fl-usage-cell">
            <dt className="fl-muted">{t(key)}</dt>
            <dd>{fmt(v)}</dd>
          </div>
        ))}
      </dl>
      <button type="button" className="fl-link-button" onClick={() => setConfirming(true)}>
        {t("settings.statistics.resetStats")}
      </button>
      {confirming && (
        <ConfirmDialog
          title={t("settings.statistics.resetDialog.title")}
          confirmLabel={t("common.reset")}
          danger
          busy={busy}
          onConfirm={() => void reset()}
          onClose={() => setConfirming(false)}
        >
          <p>{t("settings.statistics.resetDialog.description")}</p>
        </ConfirmDialog>
      )}
    </Section>
  );
}
