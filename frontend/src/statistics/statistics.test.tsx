import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import type { WeeklyConsumption } from "../ipc/types";
import { AppStoreContext, type AppStore } from "../main-window/appState";
import { ActivityWidget, ACTIVITY_RELOAD_MS } from "../library/ActivityWidget";
import { createLibraryRuntime } from "../library/runtime";
import { libraryStore } from "../library/testData";
import { AiUsageCard } from "../settings-window/AiUsageCard";
import { resetToastsForTests, currentToasts } from "../ui/toast";
import { ActivityChart, KnowledgeGrowthChart, WidgetTip, WindowTip } from "./GrowthCharts";
import { counterText, growthParts, growthPoints, localDay, rangeArgs } from "./growth";
import { StatisticsView } from "./StatisticsView";

const row = (week_end: string, over: Partial<WeeklyConsumption> = {}): WeeklyConsumption => ({
  week_end,
  total_clips: 20,
  total_archived: 6,
  read_later: 14,
  clips_added: 5,
  archived_added: 8,
  starred_added: 2,
  total_starred: 3,
  ...over,
});

// jsdom lays nothing out; the chart areas get the size a window would give them.
let areaSize = { width: 640, height: 320 };
function sizeAreas() {
  return vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const id = this.dataset.testid;
    const s = id === "statistics-chart-area" || id === "activity-chart" ? areaSize : { width: 0, height: 0 };
    return { x: 0, y: 0, top: 0, left: 0, right: s.width, bottom: s.height, width: s.width, height: s.height, toJSON: () => ({}) } as DOMRect;
  });
}

describe("growth arithmetic", () => {
  it.each([
    [{ clips_added: 5, archived_added: 8 }, { readFromNew: 5, readFromBacklog: 3, unreadNew: 0 }],
    [{ clips_added: 8, archived_added: 5 }, { readFromNew: 5, readFromBacklog: 0, unreadNew: 3 }],
    [{ clips_added: 0, archived_added: 0 }, { readFromNew: 0, readFromBacklog: 0, unreadNew: 0 }],
  ])("%j reads as %j", (r, parts) => {
    expect(growthParts(r)).toEqual(parts);
  });

  it.each([
    ["7d", 7, "day"],
    ["30d", 30, "day"],
    ["90d", 90, "day"],
    ["all", null, "week"],
    ["bogus", 30, "day"],
  ])("range %s asks for %j days by %s", (range, days, interval) => {
    expect(rangeArgs(range)).toEqual({ days, interval });
  });

  it.each([
    [null, "—"],
    [0, "0"],
    [9999, "9999"],
    [12345, "9999+"],
  ])("counter %j shows %s", (n, text) => {
    expect(counterText(n)).toBe(text);
  });

  it("a period ending on 1 March is 1 March west of UTC, in both tooltips", () => {
    // the suite runs in America/New_York, where new Date("2027-03-01") is 28 February
    expect(new Date("2027-03-01").getDate()).toBe(28);
    expect(localDay("2027-03-01")?.getDate()).toBe(1);
    const p = growthPoints([row("2027-03-01")])[0];
    render(<WindowTip active payload={[{ payload: p }]} />);
    expect(screen.getByTestId("growth-tooltip").textContent).toContain("2027/03/01");
    render(<WidgetTip active payload={[{ payload: p }]} locale="en" />);
    const tip = screen.getByTestId("activity-tooltip").textContent!;
    expect(tip).toContain("Mar 1");
    expect(tip).toContain("Read (New): +5");
    expect(tip).toContain("Unread: +0");
    expect(tip).toContain("Read (Stock): +3");
    expect(tip).toContain("Starred: +2");
    expect(tip).toContain("Read Later: 14");
    expect(tip).toContain("Total Library: 20");
    expect(localDay("2027-3-1")).toBeNull();
  });
});

// What the SVG says about one series, found by its name.
function series(container: HTMLElement, name: string) {
  const shapes = [...container.querySelectorAll(`path[name="${name}"]`)];
  const first = shapes[0];
  return {
    count: shapes.length,
    fill: first?.getAttribute("fill") ?? null,
    fillOpacity: first?.getAttribute("fill-opacity") ?? null,
    stroke: first?.getAttribute("stroke") ?? null,
    width: first?.getAttribute("stroke-width") ?? null,
    dash: first?.getAttribute("stroke-dasharray") ?? null,
    barWidth: first?.getAttribute("width") ?? null,
  };
}

describe("growth charts", () => {
  // every bar series has a value in every period, so each draws one bar per period
  const rows = [row("2027-03-01", { clips_added: 5, archived_added: 8 }), row("2027-03-02", { clips_added: 8, archived_added: 5 })];
  const points = growthPoints([...rows, row("2027-03-03", { clips_added: 4, archived_added: 4 })]);

  it("the window's series, colours, dashes and bar widths", () => {
    const { container, rerender } = render(<KnowledgeGrowthChart points={points} range="7d" size={{ width: 640, height: 320 }} />);
    expect(series(container, "GROWTH")).toMatchObject({ stroke: "hsl(162, 60%, 45%)", width: "3", dash: null });
    expect(series(container, "READ LATER")).toMatchObject({ stroke: "hsl(38, 90%, 55%)", width: "2.5", dash: "5 5" });
    expect(series(container, "UNREAD")).toMatchObject({ count: 1, fill: "var(--muted)", fillOpacity: "0.6", barWidth: "24" });
    expect(series(container, "READ (NEW)")).toMatchObject({ count: 3, fill: "var(--fg)", fillOpacity: "0.75", barWidth: "24" });
    expect(series(container, "READ (STOCK)")).toMatchObject({ count: 1, fill: "hsl(226, 70%, 55%)", barWidth: "24" });
    // stacked in the listed order: UNREAD at the bottom of its period, READ (STOCK) on top
    const [unread] = container.querySelectorAll('path[name="UNREAD"]');
    const newOf2 = [...container.querySelectorAll('path[name="READ (NEW)"]')][1];
    expect(Number(newOf2.getAttribute("y"))).toBeLessThan(Number(unread.getAttribute("y")));
    const grid = container.querySelector(".recharts-cartesian-grid-horizontal line");
    expect(grid?.getAttribute("stroke-dasharray")).toBe("3 3");
    expect(container.querySelector(".recharts-cartesian-grid-vertical")).toBeNull();
    expect(container.querySelectorAll(".recharts-yAxis")).toHaveLength(2);
    expect(container.querySelector(".recharts-xAxis")).toBeNull();
    rerender(<KnowledgeGrowthChart points={points} range="30d" size={{ width: 640, height: 320 }} />);
    expect(series(container, "READ (NEW)").barWidth).toBe("12");
  });

  it("the widget's series, colours, dashes and bar widths", () => {
    const { container, rerender } = render(<ActivityChart points={points} range="7d" size={{ width: 240, height: 64 }} />);
    expect(series(container, "Read (New)")).toMatchObject({ count: 3, fill: "var(--fg)", fillOpacity: "0.8", barWidth: "16" });
    expect(series(container, "Unread")).toMatchObject({ fill: "var(--muted)", fillOpacity: "0.6" });
    expect(series(container, "Read (Stock)")).toMatchObject({ fill: "hsl(226, 70%, 55%)" });
    expect(series(container, "Read Later")).toMatchObject({ stroke: "hsl(38, 90%, 55%)", width: "1.5", dash: "4 4" });
    expect(series(container, "Starred")).toMatchObject({ stroke: "hsl(48, 95%, 50%)", width: "2", dash: null });
    // Read (New) sits at the bottom of the stack here
    const newBar = container.querySelector('path[name="Read (New)"]')!;
    const stock = container.querySelector('path[name="Read (Stock)"]')!;
    expect(Number(stock.getAttribute("y"))).toBeLessThan(Number(newBar.getAttribute("y")));
    rerender(<ActivityChart points={points} range="90d" size={{ width: 240, height: 64 }} />);
    expect(series(container, "Read (New)").barWidth).toBe("6");
  });
});

describe("statistics window", () => {
  let core: FakeCore;
  let rect: ReturnType<typeof sizeAreas>;
  let reply: WeeklyConsumption[] | Error;
  beforeEach(() => {
    core = installFakeCore();
    areaSize = { width: 640, height: 320 };
    rect = sizeAreas();
    reply = [row("2027-03-01")];
    core.on("get_consumption_growth", () => {
      if (reply instanceof Error) throw new CoreError(reply.message);
      return reply;
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    rect.mockRestore();
    removeFakeCore();
    vi.restoreAllMocks();
  });

  it("the four states in their order: error, no rows, no size yet, chart", async () => {
    reply = new Error("database is locked");
    render(<StatisticsView />);
    expect(screen.getByTestId("statistics-loading")).toBeTruthy();
    await act(flushPromises);
    expect(screen.getByTestId("statistics-error").textContent).toContain("Could not load activity data");
    expect(screen.getByTestId("statistics-error").textContent).toContain("database is locked");
    expect(console.error).toHaveBeenCalledWith("Failed to load growth statistics:", "database is locked");

    reply = [];
    fireEvent.click(screen.getByText("Retry"));
    await act(flushPromises);
    expect(screen.queryByTestId("statistics-loading")).toBeNull();
    expect(screen.getByTestId("statistics-empty").textContent).toContain("No activity data yet");

    // rows, but the area measures nothing until the window shows
    areaSize = { width: 0, height: 0 };
    await act(async () => {
      window.dispatchEvent(new Event("resize"));
    });
    reply = [row("2027-03-01"), row("2027-03-02")];
    fireEvent.click(screen.getByText("7d"));
    await act(flushPromises);
    expect(screen.getByTestId("statistics-preparing").textContent).toBe("Preparing chart...");
    areaSize = { width: 640, height: 320 };
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(screen.queryByTestId("statistics-preparing")).toBeNull();
    expect(document.querySelectorAll('path[name="READ (NEW)"]')).toHaveLength(2);
    expect(screen.getByTestId("growth-legend").textContent).toBe("GROWTHUNREADREAD (NEW)READ (STOCK)READ LATER");
    expect(core.calls.filter((c) => c.cmd === "get_consumption_growth").map((c) => c.args)).toEqual([
      { days: 30, interval: "day" },
      { days: 30, interval: "day" },
      { days: 7, interval: "day" },
    ]);
  });

  it("an empty library's one zero period draws flat series; events reload nothing; All asks for weeks", async () => {
    reply = [row("2027-03-01", { total_clips: 0, total_archived: 0, read_later: 0, clips_added: 0, archived_added: 0, starred_added: 0, total_starred: 0 })];
    render(<StatisticsView />);
    await act(flushPromises);
    expect(screen.queryByTestId("statistics-empty")).toBeNull();
    expect(document.querySelectorAll(".recharts-yAxis")).toHaveLength(2);
    expect(document.querySelector(".recharts-line")).toBeTruthy();
    core.fire("clip-added", { id: 1 });
    core.fire("clip-updated", { id: 1, isArchived: true });
    await act(flushPromises);
    expect(core.count("get_consumption_growth")).toBe(1);
    fireEvent.click(screen.getByText("All"));
    await act(flushPromises);
    expect(core.calls.at(-1)?.args).toEqual({ days: null, interval: "week" });
  });
});

describe("activity widget", () => {
  let core: FakeCore;
  let app: AppStore;
  let rect: ReturnType<typeof sizeAreas>;
  beforeEach(() => {
    vi.useFakeTimers();
    core = installFakeCore();
    areaSize = { width: 240, height: 64 };
    rect = sizeAreas();
    core.on("get_consumption_growth", () => [row("2027-03-01", { clips_added: 12000, starred_added: 3, archived_added: 7 }), row("2027-03-02", { clips_added: 345, starred_added: 1, archived_added: 0 })]);
    app = libraryStore();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    rect.mockRestore();
    removeFakeCore();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  const mount = () => {
    const runtime = createLibraryRuntime(app);
    runtime.counts.state.set((s) => ({ counts: { ...s.counts, all: 42, starred: 5, archived: 9 } }));
    return render(
      <AppStoreContext.Provider value={app}>
        <ActivityWidget runtime={runtime} />
      </AppStoreContext.Provider>,
    );
  };
  const counters = () => ["added", "starred", "archived"].map((k) => screen.getByTestId(`counter-${k}`).textContent);

  it("sums the loaded periods, shows 9999+, and a burst of clip events reloads once after 300 ms", async () => {
    mount();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(counters()).toEqual(["9999+", "4", "7"]);
    expect(document.querySelectorAll('path[name="Read (New)"]').length).toBeGreaterThan(0);
    await act(async () => {
      for (let i = 0; i < 10; i++) {
        core.fire("clip-updated", { id: i, isArchived: i % 2 === 0, isStarred: i === 3 });
        await vi.advanceTimersByTimeAsync(25);
      }
    });
    expect(core.count("get_consumption_growth")).toBe(1);
    expect(screen.getByTestId("counter-archived").dataset.bump).toBe("5");
    expect(screen.getByTestId("counter-starred").dataset.bump).toBe("1");
    await act(() => vi.advanceTimersByTimeAsync(ACTIVITY_RELOAD_MS));
    expect(core.count("get_consumption_growth")).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(core.count("get_consumption_growth")).toBe(2);
  });

  it("range All asks for weeks and shows the library's filter counts; a failed load shows dashes", async () => {
    mount();
    await act(() => vi.advanceTimersByTimeAsync(0));
    fireEvent.click(screen.getByText("All"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(core.calls.at(-1)).toMatchObject({ cmd: "get_consumption_growth", args: { days: null, interval: "week" } });
    expect(counters()).toEqual(["42", "5", "9"]);
    expect(app.get().uiConfig.activityPulseRange).toBe("all");
    core.on("get_consumption_growth", () => {
      throw new CoreError("no such table");
    });
    fireEvent.click(screen.getByText("90"));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(core.calls.at(-1)?.args).toEqual({ days: 90, interval: "day" });
    expect(counters()).toEqual(["—", "—", "—"]);
    expect(document.querySelector('path[name="Read (New)"]')).toBeNull();
  });
});

describe("AI-usage card", () => {
  let core: FakeCore;
  beforeEach(() => {
    core = installFakeCore();
    resetToastsForTests();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => {
    removeFakeCore();
    vi.restoreAllMocks();
  });
  const cells = () => [...document.querySelectorAll(".fl-usage-cell dd")].map((d) => d.textContent);

  it("sums every day with digit grouping; a failed reset keeps the dialog open; a good one reloads", async () => {
    let days = [
      { date: "2027-03-01", prompt_tokens: 1000, completion_tokens: 234, total_tokens: 1234, call_count: 3 },
      { date: "2027-03-02", prompt_tokens: 999000, completion_tokens: 1, total_tokens: 999001, call_count: 2 },
    ];
    core.on("get_ai_usage_history", (a) => {
      expect(a).toEqual({ days: null });
      return days;
    });
    core.on("reset_ai_usage", () => {
      throw new CoreError("database is locked");
    });
    render(<AiUsageCard />);
    await act(flushPromises);
    expect(cells()).toEqual(["1,000,235", "5", "1,000,000", "235"]);
    fireEvent.click(screen.getByText("Reset Stats"));
    fireEvent.click(screen.getByText("Reset"));
    await act(flushPromises);
    expect(screen.getByText("Reset AI Usage Statistics?")).toBeTruthy();
    expect(currentToasts().map((t) => t.message)).toContain("Failed to reset AI usage");
    core.on("reset_ai_usage", () => {
      days = [];
      return null;
    });
    fireEvent.click(screen.getByText("Reset"));
    await act(flushPromises);
    expect(screen.queryByText("Reset AI Usage Statistics?")).toBeNull();
    expect(currentToasts().map((t) => t.message)).toContain("AI usage logs reset successfully");
    expect(cells()).toEqual(["0", "0", "0", "0"]);
  });

  it("a failed load shows zeros", async () => {
    core.on("get_ai_usage_history", () => {
      throw new CoreError("no such table: ai_usage_logs");
    });
    render(<AiUsageCard />);
    await act(flushPromises);
    expect(cells()).toEqual(["0", "0", "0", "0"]);
    expect(console.error).toHaveBeenCalledWith("Failed to load AI statistics:", expect.anything());
  });
});
