import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoreError, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { resetSettingsStoreForTests, settingsStore } from "./store";
import {
  defaultAppSettings,
  deleteMachineOverride,
  loadAppSettings,
  normaliseOembed,
  saveAppSettings,
  saveBrowserConfig,
} from "./appConfig";
import { currentToasts, dismissToast } from "../ui/toast";

let core: FakeCore;

beforeEach(() => {
  resetSettingsStoreForTests();
  window.localStorage.clear();
  for (const t of currentToasts()) dismissToast(t.id);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeFakeCore();
});

describe("settings store", () => {
  it("opens settings.json in the data folder once and saves 100 ms after the last change", async () => {
    core = installFakeCore();
    vi.useFakeTimers();
    const store = await settingsStore();
    await settingsStore();
    expect(core.calls.filter((c) => c.cmd === "plugin:store|load")).toEqual([
      { cmd: "plugin:store|load", args: { path: "/data/Farrowlune/settings.json" } },
    ]);
    await store.set("a", 1);
    await vi.advanceTimersByTimeAsync(60);
    await store.set("b", 2);
    await vi.advanceTimersByTimeAsync(99);
    expect(core.count("plugin:store|save")).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(core.count("plugin:store|save")).toBe(1);
    expect(core.saved).toEqual({ a: 1, b: 2 });
  });

  it("falls back to local storage with one error toast when the store cannot be opened", async () => {
    core = installFakeCore({ storeFails: true });
    await saveAppSettings({ uiLanguage: "ja" });
    await saveAppSettings({ uiLanguage: "es" });
    const stored = JSON.parse(window.localStorage.getItem("settings.json:appConfig")!);
    expect(stored.uiLanguage).toBe("es");
    expect(core.count("plugin:store|set")).toBe(0);
    const errors = currentToasts().filter((t) => t.kind === "error");
    expect(errors).toHaveLength(1);
    expect(errors[0].message).toMatch(/^Settings are not being saved/);
  });
});

describe("application settings", () => {
  it("writes the complete record: stored values over the defaults, then the changes", async () => {
    core = installFakeCore();
    // a stored record that lost required keys and carries an unknown one
    core.memory.appConfig = { uiLanguage: "zh", trayIconVisible: false, extraKey: 7 };
    core.memory.uiConfig = { listWidth: 500 };
    await saveAppSettings({ isOnboarded: true, readerFontSizePx: undefined });
    const saved = core.saved!.appConfig as Record<string, unknown>;
    expect(Object.keys(saved)).toEqual(expect.arrayContaining(Object.keys(defaultAppSettings())));
    expect(saved).toMatchObject({ uiLanguage: "zh", trayIconVisible: false, extraKey: 7, isOnboarded: true });
    expect(saved.readerFontSizePx).toBe(16);
    expect(core.saved!.uiConfig).toEqual({ listWidth: 500 });
    expect(core.emitted).toEqual([{ event: "config-changed", payload: { source: "app", windowLabel: "main" } }]);
  });

  it("writes one after another and started together all keep their keys", async () => {
    core = installFakeCore();
    core.on("get_machine_id", () => "box");
    await saveAppSettings({ trayIconVisible: false });
    await saveAppSettings({ notifyOnClipAdded: false });
    await Promise.all([
      saveAppSettings({ uiLanguage: "es" }),
      saveAppSettings({ showChatFab: false }),
      saveBrowserConfig("firefox", null),
    ]);
    expect(core.memory.appConfig).toMatchObject({
      trayIconVisible: false,
      notifyOnClipAdded: false,
      uiLanguage: "es",
      showChatFab: false,
      browserSelection: "firefox",
    });
    expect(Object.keys(core.memory.appConfig as object).sort()).toEqual(Object.keys(defaultAppSettings()).sort());
  });

  it("a silent write does not broadcast; a failed write is passed to the caller", async () => {
    core = installFakeCore();
    await saveAppSettings({ uiLanguage: "ja" }, { silent: true });
    expect(core.emitted).toEqual([]);
    core.on("plugin:store|set", () => {
      throw new CoreError("disk full");
    });
    await expect(saveAppSettings({ uiLanguage: "es" })).rejects.toBe("disk full");
    expect(console.error).toHaveBeenCalledWith("Failed to save AppConfig:", "disk full");
  });

  it("reads the core's record, else the stored record over the defaults, else the defaults", async () => {
    core = installFakeCore();
    core.on("get_app_config", () => ({ ...defaultAppSettings(), uiLanguage: "ja" }));
    expect((await loadAppSettings()).uiLanguage).toBe("ja");

    core.on("get_app_config", () => {
      throw new CoreError("boom");
    });
    core.memory.appConfig = { uiLanguage: "es" };
    const fromStore = await loadAppSettings();
    expect(fromStore.uiLanguage).toBe("es");
    expect(fromStore.trayIconVisible).toBe(true);

    core.on("plugin:store|get", () => {
      throw new CoreError("gone");
    });
    expect(await loadAppSettings()).toEqual(defaultAppSettings());
    expect(console.error).toHaveBeenCalledWith("Failed to get AppConfig:", "gone");
  });

  it.each([
    [{ oembedAllowedDomains: ["a.com", "b.com"], oembedDomainSettings: {} }, { "a.com": "always", "b.com": "always" }],
    [{ oembedAllowedDomains: ["a.com"], oembedDomainSettings: { "c.com": "never" } }, { "c.com": "never" }],
    [
      { oembedAllowedDomains: [], oembedDomainSettings: { a: true, b: "false", c: false, d: "ask", e: 3, f: null } },
      { a: "always", b: "never", c: "never", d: "ask" },
    ],
  ])("normalises the legacy embed settings %#", (input, expected) => {
    const cfg = normaliseOembed({ ...defaultAppSettings(), ...(input as object) });
    expect(cfg.oembedDomainSettings).toEqual(expected);
  });
});

describe("machine overrides", () => {
  it.each(["__proto__", "constructor", "prototype"])("refuses the reserved machine id %s", async (id) => {
    core = installFakeCore();
    core.on("get_machine_id", () => id);
    await expect(saveBrowserConfig("firefox", "p1")).rejects.toThrow(
      `Invalid machine ID: "${id}" is a reserved property name`,
    );
    expect(core.count("plugin:store|set")).toBe(0);
  });

  it("stores this machine's choice in both keys, keeps other machines, and removes an entry", async () => {
    core = installFakeCore();
    core.on("get_machine_id", () => "desk");
    core.memory.machineOverrides = { laptop: { browserSelection: "chromium", browserProfile: null } };
    core.memory.appConfig = { browserProfile: "old" };
    await saveBrowserConfig("firefox");
    expect(core.saved!.machineOverrides).toEqual({
      laptop: { browserSelection: "chromium", browserProfile: null },
      desk: { browserSelection: "firefox", browserProfile: null },
    });
    expect(core.saved!.appConfig).toMatchObject({ browserSelection: "firefox", browserProfile: null });
    await deleteMachineOverride("laptop");
    expect(Object.keys(core.saved!.machineOverrides as object)).toEqual(["desk"]);
    expect(core.emitted.map((e) => e.payload)).toEqual([
      { source: "app", windowLabel: "main" },
      { source: "app", windowLabel: "main" },
    ]);
  });
});
