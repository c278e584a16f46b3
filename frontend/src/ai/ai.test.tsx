import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppStoreContext, createAppStore, type AppStore } from "../main-window/appState";
import { startMainWindowWork } from "../main-window/startupWork";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { resetSettingsStoreForTests } from "../settings/store";
import { requestClipSummary } from "../library/summary";
import { showAiError } from "../reader/aiError";
import { AiErrorDialog } from "./AiErrorDialog";
import { AiQueueStrip } from "./AiQueueStrip";
import { countsText, displayOrder, queueCounts, queueEntries, stripGeometry } from "./queueView";
import "./texts";

function job(id: string, kind: string, priority: string, status: string, extra: Record<string, unknown> = {}) {
  return { id, kind, priority, status, clipId: null, title: null, detail: null, dedupeKey: null, error: null, ...extra };
}

let core: FakeCore;
let app: AppStore;
beforeEach(() => {
  resetSettingsStoreForTests();
  core = installFakeCore();
  app = createAppStore();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  removeFakeCore();
});

describe("the queue's view model", () => {
  it("keeps well-formed visible jobs only, in display order", () => {
    const entries = queueEntries({
      jobs: [
        job("1", "summary", "background", "queued"),
        job("2", "tagging", "manual", "queued"),
        job("3", "summary", "manual", "planned"),
        job("4", "chat", "interactive", "running"),
        job("5", "summary", "manual", "completed"),
        job("6", "translation", "manual", "queued"),
        job("7", "summary", "urgent", "queued"),
        job("8", "persona", "analysis", "failed", { title: "   ", error: "boom" }),
        null,
      ],
    });
    expect(entries.map((e) => e.id)).toEqual(["1", "2", "3", "4", "8"]);
    expect(entries[4].title).toBeNull();
    expect(displayOrder(entries).map((e) => e.id)).toEqual(["4", "2", "3", "1", "8"]);
    expect(queueEntries(null)).toEqual([]);
    expect(queueEntries({ jobs: "x" })).toEqual([]);
  });

  it("counts in words, singular and plural", () => {
    const c = queueCounts(queueEntries({ jobs: [job("1", "chat", "interactive", "running"), job("2", "summary", "manual", "failed")] }));
    expect(countsText(c)).toBe("1 running / 1 issue");
    expect(countsText({ running: 0, queued: 3, planned: 0, failed: 2 })).toBe("3 queued / 2 issues");
  });

  it("sizes the strip to its bars and the window", () => {
    const table: [number, number, number, number][] = [
      // n, window width, width, gap
      [1, 1200, 6, 3],
      [3, 1200, 24, 3],
      [4, 1200, 28, 3],
      [17, 1200, 95, 2],
      [33, 1200, 106, 1],
      [65, 1200, 111, 0],
      [200, 1200, 208, 0],
      [10, 100, 56, 3],
    ];
    for (const [n, w, width, gap] of table) expect(stripGeometry(n, w), `n=${n}`).toMatchObject({ width, gap });
  });
});

function renderStrip() {
  return render(
    <AppStoreContext.Provider value={app}>
      <AiQueueStrip />
      <div data-testid="outside">outside</div>
    </AppStoreContext.Provider>,
  );
}

describe("the strip and its panel", () => {
  it("shows a bar per job, lists ten and counts the rest, and closes when the queue empties", () => {
    const jobs = Array.from({ length: 11 }, (_, i) => job(String(i + 1), i === 0 ? "summary" : "tagging", "background", i === 0 ? "running" : "queued", i === 1 ? { title: "Tags for 'Tides'" } : {}));
    app.set({ aiQueue: { jobs } });
    renderStrip();
    const pill = screen.getByRole("button", { name: "AI activity: 1 running, 10 queued, 0 planned, 0 failed" });
    expect(screen.getByTestId("ai-queue").querySelectorAll(".fl-ai-queue-bar")).toHaveLength(11);
    fireEvent.click(pill);
    const panel = screen.getByTestId("ai-queue-panel");
    expect(within(panel).getByText("AI Queue")).toBeTruthy();
    expect(within(panel).getByText("1 running / 10 queued")).toBeTruthy();
    expect(panel.querySelectorAll("li")).toHaveLength(10);
    expect(within(panel).getByText("+1 more")).toBeTruthy();
    const rows = [...panel.querySelectorAll("li")].map((li) => li.textContent);
    expect(rows[0]).toBe("Writing summarySummaryRunning");
    expect(rows[1]).toBe("Tags for 'Tides'TagsQueued");
    // A press outside closes it; the queue emptying removes the strip.
    fireEvent.mouseDown(screen.getByTestId("outside"));
    expect(screen.queryByTestId("ai-queue-panel")).toBeNull();
    fireEvent.click(pill);
    act(() => app.set({ aiQueue: { jobs: [] } }));
    expect(screen.queryByTestId("ai-queue")).toBeNull();
  });

  it("takes events over a late snapshot reply", async () => {
    let answer: (v: unknown) => void = () => {};
    core.on("get_ai_queue_snapshot", () => new Promise((r) => (answer = r)));
    for (const cmd of ["get_app_config", "get_ui_config", "consume_pending_deep_link", "consume_pending_notification_clip", "get_library_search_index_status", "cleanup_expired_cache"])
      core.on(cmd, () => null);
    const stop = startMainWindowWork(app);
    await flushPromises();
    core.fire("ai-queue-updated", { jobs: [job("9", "chat", "interactive", "running")] });
    answer({ jobs: [] });
    await flushPromises(20);
    expect(queueEntries(app.get().aiQueue).map((e) => e.id)).toEqual(["9"]);
    stop();
  });
});

function renderDialog() {
  return render(
    <AppStoreContext.Provider value={app}>
      <AiErrorDialog />
    </AppStoreContext.Provider>,
  );
}

const dialog = () => screen.queryByRole("dialog");

describe("the AI error dialog", () => {
  it("opens once for automatic jobs, always when forced, never for a cancelled clip", async () => {
    renderDialog();
    act(() => core.fire("ai-error", { error_type: "clip_cancelled", message: "gone", operation: "auto_summary", clip_id: 1 }));
    expect(dialog()).toBeNull();
    act(() => core.fire("ai-error", { error_type: "rate_limited", message: "429 Too Many Requests", operation: "auto_summary", clip_id: 1 }));
    expect(dialog()?.textContent).toContain("⚠️ Rate Limited");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    act(() => core.fire("ai-error", { error_type: "auth_failed", message: "401", operation: "auto_summary", clip_id: 1 }));
    expect(dialog()).toBeNull();
    act(() => showAiError({ errorType: "summary_budget_exceeded", message: "exceeded its safe request budget", operation: "summary", clipId: 1, force: true }));
    expect(dialog()?.textContent).toContain("Article Too Long to Summarize");
    expect(within(dialog()!).getAllByRole("button").map((b) => b.textContent)).toEqual(["Dismiss"]);
  });

  it("offers Retry and Open Settings by type and operation, and shows markup as text", async () => {
    core.on("open_settings_window", () => null);
    renderDialog();
    const message = '<img src=x onerror="alert(1)"> upstream said no';
    act(() => showAiError({ errorType: "rate_limited", message, operation: "auto_summary", clipId: 4, force: true }));
    const buttons = () => within(dialog()!).getAllByRole("button").map((b) => b.textContent);
    expect(buttons()).toEqual(["Dismiss", "Open Settings", "Retry"]);
    expect(dialog()!.querySelector("img")).toBeNull();
    expect(dialog()!.querySelector("pre")?.textContent).toBe(message);
    act(() => showAiError({ errorType: "rate_limited", message: "x", operation: "auto_ai_pipeline", clipId: 4, force: true }));
    expect(buttons()).toEqual(["Dismiss", "Open Settings"]);
    fireEvent.click(screen.getByRole("button", { name: "Open Settings" }));
    await act(() => flushPromises());
    expect(core.calls.find((c) => c.cmd === "open_settings_window")?.args).toEqual({ tab: "providers", expand: "active" });
    expect(dialog()).toBeNull();
  });

  it("retries a summary and closes on success, or shows the new failure", async () => {
    core.memory.llmConfig = { providers: [{ id: "p1", name: "P", type: "openai", endpoint: "", model: "gpt", apiKey: "k" }], activeProviderId: "p1" };
    let reply: () => unknown = () => {
      throw new CoreError("LLM error: 401 Unauthorized");
    };
    core.on("generate_summary", () => reply());
    renderDialog();
    act(() => showAiError({ errorType: "connection_failed", message: "connect refused", operation: "summary", clipId: 4, force: true }));
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await act(() => flushPromises(30));
    expect(dialog()?.textContent).toContain("Authentication Failed");
    expect(within(dialog()!).queryByRole("button", { name: "Retry" })).toBeNull();
    act(() => showAiError({ errorType: "connection_failed", message: "connect refused", operation: "summary", clipId: 4, force: true }));
    reply = () => "A summary.";
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await act(() => flushPromises(30));
    expect(dialog()).toBeNull();
  });

  it("a manual request without a provider, or failing, opens it forced", async () => {
    renderDialog();
    act(() => core.fire("ai-error", { error_type: "api_error", message: "first", operation: "auto_summary", clip_id: 2 }));
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await act(async () => {
      await requestClipSummary(app, null, 3);
    });
    expect(dialog()?.textContent).toContain("No AI Provider Configured");
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    core.memory.llmConfig = { providers: [{ id: "p1", name: "P", type: "openai", endpoint: "", model: "gpt", apiKey: "k" }], activeProviderId: "p1" };
    core.on("generate_summary", () => {
      throw new CoreError("LLM error: 429 rate limit");
    });
    await act(async () => {
      await requestClipSummary(app, null, 3);
    });
    expect(dialog()?.textContent).toContain("Rate Limited");
    expect(app.get().summaryLoading).toEqual([]);
  });
});

describe("the reader's focus updates", () => {
  it("number from the clock, so a reloaded page is never below the last page's numbers", async () => {
    core.on("set_ai_queue_focus_clip", () => null);
    const { sendQueueFocus } = await import("../reader/focus");
    sendQueueFocus(5);
    sendQueueFocus(null);
    await flushPromises();
    const seqs = core.calls.filter((c) => c.cmd === "set_ai_queue_focus_clip").map((c) => c.args.focusSequence as number);
    expect(seqs[0]).toBeGreaterThan(1_600_000_000_000);
    expect(seqs[1]).toBe(seqs[0] + 1);
  });
});
