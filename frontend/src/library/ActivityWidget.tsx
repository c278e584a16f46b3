// The sidebar's activity section: the library's growth over the chosen
// range as small stacked bars with the Read Later and Starred lines, three
// counters and a way into the statistics window. Without the statistics
// command it shows dashes and an empty chart.

import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { commands, safeListen } from "../ipc/bridge";
import type { WeeklyConsumption } from "../ipc/types";
import { useAppState, useAppStore } from "../main-window/appState";
import { persistUiSetting } from "../settings/uiConfig";
import { Icon } from "../ui/Icon";
import { useSmallStore } from "../feeds/smallStore";
import type { LibraryRuntime } from "./runtime";
import { useTranslation } from "../i18n/i18n";
import { asRange, counterText, growthPoints, rangeArgs, RANGES } from "../statistics/growth";
import { useChartSize } from "../statistics/useChartSize";

interface Bumps {
  added: number;
  starred: number;
  archived: number;
}

export const ACTIVITY_RELOAD_MS = 300;

// The charting library is large and the section starts folded: it loads
// when a chart is first drawn, not with the window.
const ActivityChart = lazy(() => import("../statistics/GrowthCharts").then((m) => ({ default: m.ActivityChart })));

export function ActivityWidget({ runtime }: { runtime: LibraryRuntime }) {
  const app = useAppStore();
  const { language } = useTranslation();
  const range = useAppState((s) => asRange(s.uiConfig.activityPulseRange));
  const [chartRef, size] = useChartSize<HTMLDivElement>();
  const [bumps, setBumps] = useState<Bumps>({ added: 0, starred: 0, archived: 0 });
  const counts = useSmallStore(runtime.counts.state, (s) => s.counts);
  const [rows, setRows] = useState<WeeklyConsumption[] | null>(null);
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    const { days, interval } = rangeArgs(range);
    try {
      const r = await commands.getConsumptionGrowth(days, interval);
      if (mine !== generation.current) return;
      if (r.status === "error") throw new Error(r.error);
      setRows(Array.isArray(r.data) ? r.data : []);
    } catch (e) {
      if (mine !== generation.current) return;
      console.error("Failed to load growth data:", e);
      setRows(null);
    }
  }, [range]);

  useEffect(() => {
    void load();
    let timer: ReturnType<typeof setTimeout> | null = null;
    const later = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => void load(), ACTIVITY_RELOAD_MS);
    };
    const offs = [
      safeListen("clip-added", () => {
        setBumps((b) => ({ ...b, added: b.added + 1 }));
        later();
      }),
      safeListen<{ isArchived?: boolean; isStarred?: boolean }>("clip-updated", (p) => {
        setBumps((b) => ({ added: b.added, archived: b.archived + (p?.isArchived === true ? 1 : 0), starred: b.starred + (p?.isStarred === true ? 1 : 0) }));
        later();
      }),
    ];
    return () => {
      if (timer) clearTimeout(timer);
      for (const off of offs) off();
    };
  }, [load]);

  const points = useMemo(() => growthPoints(rows ?? []), [rows]);
  const sum = (key: keyof WeeklyConsumption) => (rows ? rows.reduce((n, r) => n + (Number(r[key]) || 0), 0) : null);
  const added = range === "all" ? (rows ? counts.all : null) : sum("clips_added");
  const starred = range === "all" ? (rows ? counts.starred : null) : sum("starred_added");
  const archived = range === "all" ? (rows ? counts.archived : null) : sum("archived_added");

  return (
    <div className="fl-activity" data-testid="activity-widget">
      <div className="fl-activity-head">
        <div className="fl-segmented fl-segmented-small">
          {RANGES.map((r) => (
            <button
              key={r.id}
              type="button"
              className={range === r.id ? "is-active" : ""}
              onClick={() => {
                app.set((s) => ({ uiConfig: { ...s.uiConfig, activityPulseRange: r.id } }));
                persistUiSetting("activityPulseRange", r.id);
              }}
            >
              {r.widgetLabel}
            </button>
          ))}
        </div>
        <button
          type="button"
          className="fl-icon-button"
          title="Open Statistics"
          aria-label="Open Statistics"
          onClick={() => commands.openStatisticsWindow().catch((e) => console.error("Failed to open statistics window:", e))}
        >
          <Icon name="chart-column" size={14} />
        </button>
      </div>
      <div className="fl-activity-chart" ref={chartRef} data-testid="activity-chart">
        {size && points.length > 0 && (
          <Suspense fallback={null}>
            <ActivityChart points={points} range={range} size={size} locale={language} />
          </Suspense>
        )}
      </div>
      <div className="fl-activity-counters">
        <Counter id="added" label="Added" value={added} bump={bumps.added} />
        <Counter id="starred" label="Starred" value={starred} bump={bumps.starred} />
        <Counter id="archived" label="Archived" value={archived} bump={bumps.archived} />
      </div>
    </div>
  );
}

/** A counter replays its bounce each time its bump count rises (a new key restarts the animation). */
function Counter({ id, label, value, bump }: { id: string; label: string; value: number | null; bump: number }) {
  return (
    <span>
      <strong key={bump} className={bump > 0 ? "fl-bounce" : undefined} data-testid={`counter-${id}`} data-bump={bump}>
        {counterText(value)}
      </strong>{" "}
      {label}
    </span>
  );
}
