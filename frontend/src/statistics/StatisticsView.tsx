// The statistics window's body: the library's growth over a chosen range.
// It reads only when opened, on a range change and on Retry; no event
// reloads it.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { commands } from "../ipc/bridge";
import type { WeeklyConsumption } from "../ipc/types";
import { useTranslation } from "../i18n/i18n";
import { Icon } from "../ui/Icon";
import { KnowledgeGrowthChart, WindowLegend } from "./GrowthCharts";
import { DEFAULT_RANGE, growthPoints, rangeArgs, RANGES, type GrowthRange } from "./growth";
import { useChartSize } from "./useChartSize";

export function StatisticsView() {
  const { t } = useTranslation();
  const [range, setRange] = useState<GrowthRange>(DEFAULT_RANGE);
  const [rows, setRows] = useState<WeeklyConsumption[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [firstLoad, setFirstLoad] = useState(true);
  const [chartRef, size] = useChartSize<HTMLDivElement>();
  const generation = useRef(0);

  const load = useCallback(async (which: GrowthRange) => {
    const mine = ++generation.current;
    setError(null);
    const { days, interval } = rangeArgs(which);
    try {
      const r = await commands.getConsumptionGrowth(days, interval);
      if (r.status === "error") throw new Error(r.error);
      if (mine === generation.current) setRows(Array.isArray(r.data) ? r.data : []);
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      console.error("Failed to load growth statistics:", text);
      if (mine === generation.current) {
        setRows([]);
        setError(text);
      }
    } finally {
      if (mine === generation.current) setFirstLoad(false);
    }
  }, []);

  useEffect(() => {
    void load(range);
  }, [load, range]);

  const points = useMemo(() => growthPoints(rows), [rows]);

  if (firstLoad) {
    return (
      <div className="fl-statistics-loading" data-testid="statistics-loading">
        <span className="fl-spinner" aria-label="Loading" />
      </div>
    );
  }

  let body: React.ReactNode;
  if (error !== null) {
    body = (
      <div className="fl-statistics-state" role="alert" data-testid="statistics-error">
        <Icon name="circle-alert" size={28} className="fl-danger" />
        <p>{t("settings.statistics.loadError")}</p>
        <p className="fl-muted">{error}</p>
        <button type="button" className="fl-button" onClick={() => void load(range)}>
          {t("settings.statistics.retry")}
        </button>
      </div>
    );
  } else if (rows.length === 0) {
    body = (
      <div className="fl-statistics-state" data-testid="statistics-empty">
        <p>{t("settings.statistics.emptyTitle")}</p>
        <p className="fl-muted">{t("settings.statistics.emptyDescription")}</p>
      </div>
    );
  } else if (!size) {
    body = (
      <p className="fl-muted fl-statistics-state" data-testid="statistics-preparing">
        {t("settings.statistics.preparingChart")}
      </p>
    );
  } else {
    body = <KnowledgeGrowthChart points={points} range={range} size={size} />;
  }

  return (
    <section className="fl-statistics-body">
      <header className="fl-statistics-head">
        <h1>{t("settings.statistics.knowledgeGrowth")}</h1>
        <div className="fl-segmented" role="radiogroup">
          {RANGES.map((r) => (
            <button key={r.id} type="button" role="radio" aria-checked={range === r.id} className={range === r.id ? "is-active" : ""} onClick={() => setRange(r.id)}>
              {r.windowLabel}
            </button>
          ))}
        </div>
      </header>
      {/* The area is always laid out, so its size is known before the chart needs it. */}
      <div className="fl-statistics-chart" ref={chartRef} data-testid="statistics-chart-area">
        {body}
      </div>
      {error === null && rows.length > 0 && size && <WindowLegend />}
    </section>
  );
}
