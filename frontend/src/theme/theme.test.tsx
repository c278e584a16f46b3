import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { applyStoredLook, ThemeProvider, useTheme } from "./ThemeProvider";
import { ThemePalette } from "../palette/ThemePalette";
import LogViewer from "../logs/LogViewer";
import SettingsWindow from "../settings-window/SettingsWindow";

let core: FakeCore;
let osDark = false;
const mqListeners = new Set<() => void>();

function setOsDark(dark: boolean) {
  osDark = dark;
  for (const l of mqListeners) l();
}

beforeEach(() => {
  window.localStorage.clear();
  document.documentElement.className = "os-test";
  document.documentElement.removeAttribute("data-theme");
  core = installFakeCore();
  osDark = false;
  mqListeners.clear();
  window.matchMedia = vi.fn((q: string) => ({
    get matches() {
      return q.includes("dark") && osDark;
    },
    media: q,
    addEventListener: (_: string, l: () => void) => mqListeners.add(l),
    removeEventListener: (_: string, l: () => void) => mqListeners.delete(l),
  })) as unknown as typeof window.matchMedia;
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  removeFakeCore();
});

function Probe() {
  const t = useTheme();
  return (
    <div>
      <span data-testid="mode">{t.mode}</span>
      <button onClick={() => t.setMode("light")}>light</button>
      <button onClick={() => t.setThemeId("sakura")}>sakura</button>
      <button onClick={t.toggleMode}>toggle</button>
    </div>
  );
}

const root = () => document.documentElement;

describe("theme", () => {
  // What a window paints before any view (its placeholder, the start-up
  // gates) is the root's look, put there at boot from storage.
  it.each([
    [null, false, null, "dark", "default"],
    ["dark", false, "sakura", "dark", "sakura"],
    ["light", true, null, "light", "default"],
    ["system", true, "stellar", "dark", "stellar"],
    ["system", false, null, "light", "default"],
    ["bogus", false, "bogus", "dark", "default"],
  ])("boot look: stored mode %s, OS dark %s, theme %s → %s %s", (mode, dark, theme, cls, id) => {
    if (mode) window.localStorage.setItem("ui-theme-mode", mode);
    if (theme) window.localStorage.setItem("farrowlune-theme-id", theme);
    osDark = dark;
    applyStoredLook();
    expect([...root().classList]).toEqual(["os-test", cls]);
    expect(root().getAttribute("data-theme")).toBe(id);
    expect(root().style.colorScheme).toBe(cls);
  });

  it("a stored system mode follows the OS while open", () => {
    window.localStorage.setItem("ui-theme-mode", "system");
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(screen.getByTestId("mode").textContent).toBe("system");
    expect(root().classList.contains("light")).toBe(true);
    act(() => setOsDark(true));
    expect(root().classList.contains("dark")).toBe(true);
    expect(root().classList.contains("light")).toBe(false);
    expect(root().classList.contains("os-test")).toBe(true);
    expect(root().getAttribute("data-theme")).toBe("default");
  });

  it("a secondary window draws as the main window does while nothing is stored, whatever the OS prefers", async () => {
    core.on("get_app_config", () => ({}));
    core.on("get_recent_logs", () => []);
    vi.spyOn(console, "error").mockImplementation(() => {});
    setOsDark(false);
    for (const Window of [SettingsWindow, LogViewer]) {
      render(<Window />);
      await act(async () => {});
      expect(root().classList.contains("dark")).toBe(true);
      expect(root().classList.contains("light")).toBe(false);
      cleanup();
    }
    render(<SettingsWindow />);
    await act(async () => {});
    expect(screen.getByRole("radio", { name: "Dark" }).getAttribute("aria-checked")).toBe("true");
    expect(window.localStorage.getItem("ui-theme-mode")).toBeNull();
  });

  it("toggling starts from the effective mode", () => {
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(root().classList.contains("dark")).toBe(true);
    fireEvent.click(screen.getByText("toggle"));
    expect(root().classList.contains("light")).toBe(true);
    expect(window.localStorage.getItem("ui-theme-mode")).toBe("light");
  });

  it("a choice is stored and broadcast; another window's broadcast or storage change is taken over", async () => {
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    fireEvent.click(screen.getByText("sakura"));
    fireEvent.click(screen.getByText("light"));
    expect(window.localStorage.getItem("farrowlune-theme-id")).toBe("sakura");
    await act(async () => {});
    expect(core.emitted).toEqual([
      { event: "farrowlune:theme-changed", payload: "sakura" },
      { event: "farrowlune:mode-changed", payload: "light" },
    ]);
    act(() => core.fire("farrowlune:theme-changed", "solarized"));
    expect(root().getAttribute("data-theme")).toBe("solarized");
    act(() => core.fire("farrowlune:mode-changed", "dark"));
    expect(root().classList.contains("dark")).toBe(true);
    act(() => {
      window.dispatchEvent(new StorageEvent("storage", { key: "farrowlune-theme-id", newValue: "monochrome" }));
    });
    expect(root().getAttribute("data-theme")).toBe("monochrome");
    act(() => core.fire("farrowlune:theme-changed", "not-a-theme"));
    expect(root().getAttribute("data-theme")).toBe("monochrome");
  });

  it("the theme palette previews on moving, and Escape restores the theme and mode it opened with", () => {
    window.localStorage.setItem("farrowlune-theme-id", "stellar");
    const onClose = vi.fn();
    render(
      <ThemeProvider>
        <ThemePalette onClose={onClose} />
      </ThemeProvider>,
    );
    screen.getByText("Light Themes");
    screen.getByText("Dark Themes");
    const input = screen.getByPlaceholderText("Select Color Theme");
    // opening previews nothing; moving previews at once
    expect(root().getAttribute("data-theme")).toBe("stellar");
    fireEvent.keyDown(input, { key: "ArrowDown" });
    fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(root().getAttribute("data-theme")).toBe("red-graphite");
    expect(root().classList.contains("light")).toBe(true);
    fireEvent.mouseMove(screen.getAllByText("Sakura")[1]);
    expect(root().getAttribute("data-theme")).toBe("sakura");
    expect(root().classList.contains("dark")).toBe(true);
    fireEvent.keyDown(input, { key: "Escape" });
    expect(onClose).toHaveBeenCalled();
    cleanup();
    render(
      <ThemeProvider>
        <span />
      </ThemeProvider>,
    );
    expect(root().getAttribute("data-theme")).toBe("stellar");
    expect(root().classList.contains("dark")).toBe(true);
    expect(window.localStorage.getItem("farrowlune-theme-id")).toBe("stellar");
  });

  it("choosing in the theme palette keeps the theme and its mode", () => {
    const onClose = vi.fn();
    render(
      <ThemeProvider>
        <ThemePalette onClose={onClose} />
      </ThemeProvider>,
    );
    const input = screen.getByPlaceholderText("Select Color Theme");
    fireEvent.change(input, { target: { value: "sakura" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(window.localStorage.getItem("farrowlune-theme-id")).toBe("sakura");
    expect(window.localStorage.getItem("ui-theme-mode")).toBe("light");
    expect(onClose).toHaveBeenCalled();
    fireEvent.change(input, { target: { value: "zzzz" } });
    screen.getByText("No themes found.");
  });
});
