import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoreError, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { currentToasts, dismissToast } from "../ui/toast";
import LogViewerRoute from "./LogViewer";

let core: FakeCore;
beforeEach(() => {
  vi.useFakeTimers();
  core = installFakeCore();
  for (const t of currentToasts()) dismissToast(t.id);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeFakeCore();
});

describe("log viewer", () => {
  it("asks for 500 lines, polls every 500 ms while LIVE, and skips a poll while one runs", async () => {
    let lines = ["2026-12-27T10:00:00.000000Z  INFO farrowlune: started"];
    let hold: Promise<void> | null = null;
    core.on("get_recent_logs", async () => {
      if (hold) await hold;
      return lines;
    });
    render(<LogViewerRoute />);
    await act(async () => {});
    expect(core.calls.find((c) => c.cmd === "get_recent_logs")!.args).toEqual({ lines: 500 });
    screen.getByText("started");
    lines = [...lines, "2026-12-27T10:00:01.000000Z ERROR ai: provider failed", "  status 500"];
    await act(async () => vi.advanceTimersByTimeAsync(500));
    screen.getByText("provider failed");
    expect(screen.getByRole("button", { name: /^AI/ }).textContent).toContain("1");

    let release!: () => void;
    hold = new Promise((r) => (release = r));
    const before = core.count("get_recent_logs");
    await act(async () => vi.advanceTimersByTimeAsync(2000));
    expect(core.count("get_recent_logs")).toBe(before + 1);
    hold = null;
    await act(async () => release());

    fireEvent.click(screen.getByRole("button", { name: "LIVE" }));
    const stopped = core.count("get_recent_logs");
    await act(async () => vi.advanceTimersByTimeAsync(3000));
    expect(core.count("get_recent_logs")).toBe(stopped);
  });

  it("the AI toggle hides AI lines whatever their level; Clear hides what came before", async () => {
    core.on("get_recent_logs", () => [
      "2020-01-01T10:00:00.000000Z ERROR ai: ai broke",
      "  ai detail",
      "2020-01-01T10:00:01.000000Z ERROR farrowlune: core broke",
    ]);
    render(<LogViewerRoute />);
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: /^AI/ }));
    expect(screen.queryByText("ai broke")).toBeNull();
    expect(screen.queryByText("ai detail")).toBeNull();
    screen.getByText("core broke");
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    screen.getByText("Waiting for logs...");
    expect(screen.getByRole("button", { name: /^ERROR/ }).textContent).toContain("0");
  });

  it("a failed fetch logs and shows the toast; the folder button reports its failure", async () => {
    core.on("get_recent_logs", () => {
      throw new CoreError("no log folder");
    });
    core.on("open_log_folder", () => {
      throw new CoreError("no opener");
    });
    render(<LogViewerRoute />);
    await act(async () => {});
    expect(console.error).toHaveBeenCalledWith("Failed to fetch logs:", "no log folder");
    expect(currentToasts().map((t) => t.message)).toContain("Failed to fetch logs");
    fireEvent.click(screen.getByRole("button", { name: "Open log folder" }));
    await act(async () => {});
    expect(currentToasts().map((t) => t.message)).toContain("Failed to open log folder");
  });
});
