// The two growth charts: the statistics window's large one and the sidebar
// widget's small one. Their series, order, axes, widths, dashes and colours
// are fixed; both are drawn at the size their area measured.

import { Bar, CartesianGrid, ComposedChart, Line, Tooltip, XAxis, YAxis } from "recharts";
import type { GrowthPoint, GrowthRange } from "./growth";
import { widgetDateTitle, windowDateTitle } from "./growth";
import type { ChartSize } from "./useChartSize";

const FG = "var(--fg)";
const MUTED = "var(--muted)";
export const GROWTH_GREEN = "hsl(162, 60%, 45%)";
export const STOCK_BLUE = "hsl(226, 70%, 55%)";
export const READ_LATER_AMBER = "hsl(38, 90%, 55%)";
export const STARRED_YELLOW = "hsl(48, 95%, 50%)";

interface TipProps {
  active?: boolean;
  payload?: readonly { payload?: GrowthPoint }[];
}

const pointOf = (p: TipProps): GrowthPoint | null => (p.active ? (p.payload?.[0]?.payload ?? null) : null);

/** The window's series in drawing order, with their colours; the legend and the tooltip list them in this order. */
export const WINDOW_SERIES = [
  { name: "GROWTH", key: "total_clips", mark: "line", colour: GROWTH_GREEN, opacity: 1 },
  { name: "UNREAD", key: "unread_new", mark: "dot", colour: MUTED, opacity: 0.6 },
  { name: "READ (NEW)", key: "read_from_new", mark: "dot", colour: FG, opacity: 0.75 },
  { name: "READ (STOCK)", key: "read_from_backlog", mark: "dot", colour: STOCK_BLUE, opacity: 1 },
  { name: "READ LATER", key: "read_later", mark: "line", colour: READ_LATER_AMBER, opacity: 1 },
] as const;

export function WindowTip(props: TipProps) {
  const p = pointOf(props);
  if (!p) return null;
  return (
    <div className="fl-chart-tip" data-testid="growth-tooltip">
      <div className="fl-chart-tip-title">{windowDateTitle(p.week_end)}</div>
      {WINDOW_SERIES.map((s) => (
        <div key={s.name} className="fl-chart-tip-row">
          <span className="fl-chart-swatch" style={{ background: s.colour, opacity: s.opacity }} />
          <span>{s.name}</span>
          <span className="fl-chart-tip-value">{Number(p[s.key]) || 0}</span>
        </div>
      ))}
    </div>
  );
}

export function WindowLegend() {
  return (
    <ul className="fl-chart-legend" data-testid="growth-legend">
      {WINDOW_SERIES.map((s) => (
        <li key={s.name}>
          <span className={s.mark === "line" ? "fl-chart-legend-line" : "fl-chart-legend-dot"} style={{ background: s.colour, opacity: s.opacity }} />
          {s.name}
        </li>
      ))}
    </ul>
  );
}

export function KnowledgeGrowthChart({ points, range, size }: { points: GrowthPoint[]; range: GrowthRange; size: ChartSize }) {
  const barSize = range === "7d" ? 24 : 12;
  return (
    <ComposedChart width={size.width} height={size.height} data={points} margin={{ top: 8, right: 4, bottom: 4, left: 4 }}>
      <CartesianGrid strokeDasharray="3 3" vertical={false} strokeOpacity={0.5} />
      <XAxis dataKey="week_end" hide />
      <YAxis yAxisId="left" axisLine={false} tickLine={false} allowDecimals={false} />
      <YAxis yAxisId="right" orientation="right" axisLine={false} tickLine={false} allowDecimals={false} />
      <Tooltip content={<WindowTip />} />
      <Line name="GROWTH" yAxisId="right" type="monotone" dataKey="total_clips" stroke={GROWTH_GREEN} strokeWidth={3} dot={false} isAnimationActive={false} />
      <Bar name="UNREAD" yAxisId="left" stackId="growth" dataKey="unread_new" barSize={barSize} fill={MUTED} fillOpacity={0.6} isAnimationActive={false} />
      <Bar name="READ (NEW)" yAxisId="left" stackId="growth" dataKey="read_from_new" barSize={barSize} fill={FG} fillOpacity={0.75} isAnimationActive={false} />
      <Bar name="READ (STOCK)" yAxisId="left" stackId="growth" dataKey="read_from_backlog" barSize={barSize} fill={STOCK_BLUE} isAnimationActive={false} />
      <Line name="READ LATER" yAxisId="left" type="monotone" dataKey="read_later" stroke={READ_LATER_AMBER} strokeWidth={2.5} strokeDasharray="5 5" dot={false} isAnimationActive={false} />
    </ComposedChart>
  );
}

export function WidgetTip(props: TipProps & { locale?: string }) {
  const p = pointOf(props);
  if (!p) return null;
  return (
    <div className="fl-chart-tip fl-chart-tip-small" data-testid="activity-tooltip">
      <div className="fl-chart-tip-title">{widgetDateTitle(p.week_end, props.locale)}</div>
      <div>Read (New): +{p.read_from_new}</div>
      <div>Unread: +{p.unread_new}</div>
      <div>Read (Stock): +{p.read_from_backlog}</div>
      <div>Starred: +{Number(p.starred_added) || 0}</div>
      <hr />
      <div>Read Later: {Number(p.read_later) || 0}</div>
      <div>Total Library: {Number(p.total_clips) || 0}</div>
    </div>
  );
}

export function ActivityChart({ points, range, size, locale }: { points: GrowthPoint[]; range: GrowthRange; size: ChartSize; locale?: string }) {
  const barSize = range === "7d" ? 16 : 6;
  return (
    <ComposedChart width={size.width} height={size.height} data={points} margin={{ top: 4, right: 0, bottom: 0, left: 0 }}>
      <CartesianGrid strokeDasharray="3 3" vertical={false} strokeOpacity={0.3} />
      <XAxis dataKey="week_end" hide />
      <YAxis yAxisId="left" width={30} axisLine={false} tickLine={false} allowDecimals={false} tick={{ fontSize: 9 }} />
      <YAxis yAxisId="right" orientation="right" width={35} axisLine={false} tickLine={false} allowDecimals={false} tick={{ fontSize: 9 }} />
      <Tooltip content={<WidgetTip locale={locale} />} />
      <Bar name="Read (New)" yAxisId="left" stackId="activity" dataKey="read_from_new" barSize={barSize} fill={FG} fillOpacity={0.8} isAnimationActive={false} />
      <Bar name="Unread" yAxisId="left" stackId="activity" dataKey="unread_new" barSize={barSize} fill={MUTED} fillOpacity={0.6} isAnimationActive={false} />
      <Bar name="Read (Stock)" yAxisId="left" stackId="activity" dataKey="read_from_backlog" barSize={barSize} fill={STOCK_BLUE} isAnimationActive={false} />
      <Line name="Read Later" yAxisId="right" type="monotone" dataKey="read_later" stroke={READ_LATER_AMBER} strokeWidth={1.5} strokeDasharray="4 4" dot={false} isAnimationActive={false} />
      <Line name="Starred" yAxisId="left" type="monotone" dataKey="starred_added" stroke={STARRED_YELLOW} strokeWidth={2} dot={false} isAnimationActive={false} />
    </ComposedChart>
  );
}
