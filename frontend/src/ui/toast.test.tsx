import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { currentToasts, resetToastsForTests, showToast, toast, TOAST_MS } from "./toast";
import { Toaster } from "./Toaster";

describe("toasts", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    resetToastsForTests();
  });
  afterEach(() => {
    cleanup();
    resetToastsForTests();
    vi.useRealTimers();
  });

  it("keeps one toast up for the same text, but never merges toasts with an action", () => {
    toast.info("Refreshed feed", { description: "Found 2 new items." });
    toast.info("Refreshed feed", { description: "Found 2 new items." });
    expect(currentToasts()).toHaveLength(1);
    // another description is another toast
    toast.info("Refreshed feed", { description: "Found 3 new items." });
    expect(currentToasts()).toHaveLength(2);

    const undo = vi.fn();
    toast.success("Saved to Library", { action: { label: "Undo", run: undo } });
    toast.success("Saved to Library", { action: { label: "Undo", run: undo } });
    toast.success("Saved to Library");
    expect(currentToasts().filter((t) => t.message === "Saved to Library")).toHaveLength(3);
  });

  it("closes after its own duration, else after the kind's default", () => {
    toast.info("five seconds", { durationMs: 5000 });
    toast.info("default");
    toast.error("error default");
    vi.advanceTimersByTime(TOAST_MS);
    expect(currentToasts().map((t) => t.message)).toEqual(["five seconds", "error default"]);
    vi.advanceTimersByTime(1000);
    expect(currentToasts().map((t) => t.message)).toEqual(["error default"]);
    vi.advanceTimersByTime(TOAST_MS);
    expect(currentToasts()).toHaveLength(0);
  });

  it("renders the description and runs the action once, closing the toast", () => {
    const run = vi.fn();
    render(<Toaster />);
    act(() => {
      showToast("Saved to Library", { kind: "success", description: "Article", action: { label: "Undo", run } });
    });
    expect(screen.getByText("Article")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Undo" }));
    expect(run).toHaveBeenCalledTimes(1);
    expect(screen.queryByText("Saved to Library")).toBeNull();
  });
});
