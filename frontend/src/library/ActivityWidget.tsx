// The sidebar's activity section: the library's growth over the chosen
// range as small stacked bars with the Read Later line, three counters and
// a way into the statistics window. Without the statistics command it
// shows dashes and an empty chart.

import { useCallback, useEffect, useRef, useState } from "react";
import { commands, safeListen } from "../ipc/bridge";
import type { WeeklyConsumption } from "../ipc/types";
import { useAppState, useAppStore } from "../main-window/appState";
import { persistUiSetting } from "../settings/uiConfig";
import { Icon } from "../ui/Icon";
import { useSmallStore } from "../feeds/smallStore";
import type { LibraryRuntime } from "./runtime";

export const RANGES = [
  { id: "7d", label: "7", days: 7 },
  { id: "30d", label: "30", days: 30 },
  { id: "90d", label: "90", days: 90 },
  { id: "all", label: "All", days: null },
] as const;
export const ACTIVITY_RELOAD_MS = 300;

/** The command's arguments for a range: days, and weekly periods beyond 90 days. */
export function rangeArgs(range: string): { days: number | null; interval: "day" | "week" } {
  const r = RANGES.find((x) => x.id === range) ?? RANGES[1];
  return { days: r.days, interval: r.days === null || r.days > 90 ? "week" : "day" };
}

export interface GrowthParts {
  readFromNew: number;
  unreadNew: number;
  readFromBacklog: number;
}

export function growthParts(row: Pick<WeeklyConsumption, "clips_added" | "archived_added">): GrowthParts {
  const added = Number(row.clips_added) || 0;
  const archived = Number(row.archived_added) || 0;
  return { readFromNew: Math.min(added, archived), unreadNew: Math.max(0, added - archived), readFromBacklog: Math.max(0, archived - added) };
}

export function counterText(n: number | null): string {
  if (n === null) return "—";
  return n > 9999 ? "9999+" : String(n);
}

function Chart({ rows }: { rows: WeeklyConsumption[] }) {
  if (rows.length === 0) return <div className="fl-activity-chart" aria-hidden="true" />;
  const parts = rows.map(growthParts);
  const max = Math.max(1, ...parts.map((p) => p.readFromNew + p.unreadNew + p.readFromBacklog), ...rows.map((r) => Number(r.read_later) || 0));
  const w = 100 / rows.length;
  const y = (v: number) => 40 - (v / max) * 38;
  const line = rows.map((r, i) => `${i * w + w / 2},${y(Number(r.read_later) || 0)}`).join(" ");
  return (
    <svg className="fl-activity-chart" viewBox="0 0 100 40" preserveAspectRatio="none" role="img" aria-label="Growth">
      {parts.map((p, i) => {
        let base = 40;
        return [
          ["var(--fg)", 0.8, p.readFromNew],
          ["var(--muted)", 0.6, p.unreadNew],
          ["hsl(226, 70%, 55%)", 1, p.readFromBacklog],
        ].map(([fill, opacity, v], k) => {
          const h = ((v as number) / max) * 38;
          base -= h;
          return <rect key={`${i}-${k}`} x={i * w + w * 0.15} width={w * 0.7} y={base} height={h} fill={fill as string} opacity={opacity as number} />;
        });
      })}
      <polyline points={line} fill="none" stroke="hsl(38, 90%, 55%)" strokeWidth={0.8} strokeDasharray="2 2" vectorEffect="non-scaling-stroke" />
    </svg>
  );
}

export function ActivityWidget({ runtime }: { runtime: LibraryRuntime }) {
  const app = useAppStore();
  const range = useAppState((s) => s.uiConfig.activityPulseRange || "30d");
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
    const offs = [safeListen("clip-added", later), safeListen("clip-updated", later)];
    return () => {
      if (timer) clearTimeout(timer);
      for (const off of offs) off();
    };
  }, [load]);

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
              {r.label}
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
      <Chart rows={rows ?? []} />
      <div className="fl-activity-counters">
        <span>
          <strong data-testid="counter-added">{counterText(added)}</strong> Added
        </span>
        <span>
          <strong data-testid="counter-starred">{counterText(starred)}</strong> Starred
        </span>
        <span>
          <strong data-testid="counter-archived">{counterText(archived)}</strong> Archived
        </span>
      </div>
    </div>
  );
}
