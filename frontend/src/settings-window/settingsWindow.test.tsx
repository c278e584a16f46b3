import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage } from "../i18n/i18n";
import { resetSettingsStoreForTests } from "../settings/store";
import { CoreError, flushPromises, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { currentToasts, dismissToast } from "../ui/toast";
import { NAVIGATION_EVENT } from "./navigation";
import { opmlExportFileName } from "./opml";
import { resetSavedKeysForTests } from "./providers/llmConfig";
import { SettingsRecordsProvider, useSettingsRecords } from "./records";
import SettingsWindow from "./SettingsWindow";
import { mockScrolling, openAt, settingsCore } from "./testCore";

let core: FakeCore;

beforeEach(() => {
  resetSettingsStoreForTests();
  resetSavedKeysForTests();
  window.localStorage.clear();
  changeLanguage("en");
  for (const t of currentToasts()) dismissToast(t.id);
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  removeFakeCore();
  changeLanguage("en");
});

const shownTab = () => document.querySelector<HTMLElement>(".fl-settings-page:not([hidden])")?.dataset.tab;
const toastTexts = () => currentToasts().map((t) => t.message);
const stored = () => core.memory.appConfig as Record<string, unknown>;

async function openWindow(search: string) {
  openAt(search);
  render(<SettingsWindow />);
  await waitFor(() => expect(core.count("get_app_config")).toBeGreaterThan(0));
  await act(() => flushPromises(20));
}

describe("navigation", () => {
  it.each([
    ["?tab=unknown", "general"],
    ["", "general"],
    ["?tab=feeds", "feeds"],
    ["?tab=about&expand=x", "about"],
  ])("opening at %j shows %s", async (search, tab) => {
    core = settingsCore();
    await openWindow(search);
    expect(shownTab()).toBe(tab);
    expect(document.querySelectorAll(".fl-settings-page")).toHaveLength(7);
  });

  it("library + chat scrolls the chat section on opening and again on every request for it", async () => {
    const scroll = mockScrolling();
    core = settingsCore();
    await openWindow("?tab=library&expand=chat");
    const chatScrolls = () => scroll.mock.contexts.filter((el) => (el as Element).classList.contains("fl-chat-behavior")).length;
    expect(chatScrolls()).toBe(1);
    // the user scrolls away; the same request comes again
    act(() => {
      window.dispatchEvent(new CustomEvent(NAVIGATION_EVENT, { detail: { tab: "library", expand: "chat" } }));
    });
    expect(chatScrolls()).toBe(2);
  });

  it("the navigation event and popstate switch the tab of an open window; an unknown tab keeps the current one", async () => {
    core = settingsCore();
    await openWindow("?tab=general");
    act(() => {
      window.dispatchEvent(new CustomEvent(NAVIGATION_EVENT, { detail: { tab: "advanced", expand: null } }));
    });
    expect(shownTab()).toBe("advanced");
    act(() => {
      window.dispatchEvent(new CustomEvent(NAVIGATION_EVENT, { detail: { tab: "nonsense", expand: null } }));
    });
    expect(shownTab()).toBe("advanced");
    act(() => {
      window.history.replaceState(null, "", "/settings?tab=connections");
      window.dispatchEvent(new PopStateEvent("popstate"));
    });
    expect(shownTab()).toBe("connections");
  });

  it("providers + active before the list is loaded opens the active card when the list arrives", async () => {
    core = settingsCore();
    const provider = (id: string, name: string) => ({
      id,
      name,
      type: "openai",
      apiFormat: null,
      endpoint: "https://api.openai.com/v1",
      apiKey: null,
      model: "gpt-5.4-nano",
      availableModels: null,
      modelsLastFetched: null,
      createdAt: 1,
      updatedAt: 1,
    });
    core.memory.llmConfig = { providers: [provider("p1", "First"), provider("p2", "Second")], activeProviderId: "p2" };
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    core.on("plugin:store|get", async (a) => {
      if (a.key === "llmConfig") await gate;
      const key = a.key as string;
      return key in core.memory ? { exists: true, value: core.memory[key] } : { exists: false, value: null };
    });
    openAt("?tab=providers&expand=active");
    render(<SettingsWindow />);
    await act(() => flushPromises());
    expect(screen.queryByRole("button", { name: /Second/ })).toBeNull();
    await act(async () => {
      release();
      await flushPromises(30);
    });
    const second = await screen.findByRole("button", { name: /Second/ });
    const first = screen.getByRole("button", { name: /First/ });
    expect(second.getAttribute("aria-expanded")).toBe("true");
    expect(first.getAttribute("aria-expanded")).toBe("false");
  });
});

describe("writes", () => {
  it("the tray switch writes the key and calls set_tray_visibility once per real change", async () => {
    core = settingsCore();
    await openWindow("");
    const tray = screen.getByRole("switch", { name: "System Tray Icon" });
    fireEvent.click(tray);
    await waitFor(() => expect(core.count("set_tray_visibility")).toBe(1));
    expect(core.calls.find((c) => c.cmd === "set_tray_visibility")?.args).toEqual({ visible: false });
    expect(stored().trayIconVisible).toBe(false);
    expect(core.emitted).toContainEqual({ event: "config-changed", payload: { source: "app", windowLabel: "settings" } });
    // another window's change reloads the record without touching the icon
    await act(async () => {
      core.fire("config-changed", { source: "app", windowLabel: "main" });
      await flushPromises();
    });
    expect(core.count("set_tray_visibility")).toBe(1);
  });

  it("an update that keeps the tray value calls nothing, a change calls once", async () => {
    core = settingsCore();
    let records!: ReturnType<typeof useSettingsRecords>;
    function Probe() {
      records = useSettingsRecords();
      return null;
    }
    render(
      <SettingsRecordsProvider>
        <Probe />
      </SettingsRecordsProvider>,
    );
    await waitFor(() => expect(records.app).not.toBeNull());
    await act(() => records.update({ trayIconVisible: true }));
    expect(core.count("set_tray_visibility")).toBe(0);
    await act(() => records.update({ trayIconVisible: false }));
    await act(() => records.update({ trayIconVisible: false }));
    expect(core.count("set_tray_visibility")).toBe(1);
  });

  it("the relevance slider stores value / 100 and shows the stored value x 100", async () => {
    core = settingsCore({ semanticSearchThreshold: 0.8 });
    await openWindow("?tab=advanced");
    const slider = screen.getByRole("slider", { name: "Minimum Semantic Relevance" }) as HTMLInputElement;
    expect(slider.value).toBe("80");
    fireEvent.change(slider, { target: { value: "75" } });
    await waitFor(() => expect(stored().semanticSearchThreshold).toBe(0.75));
    expect(screen.getByText("75%")).toBeTruthy();
  });

  it.each([
    [null, 10, "8000 chars", "10 turns"],
    [0, 3, "Unlimited", "3 turns"],
    [2500, 1, "2500 chars", "1 turn"],
  ])("chat sliders: context %j, history %j", async (context, history, contextText, historyText) => {
    core = settingsCore({ articleChatContextLength: context, articleChatHistoryLimit: context === null ? null : history });
    await openWindow("?tab=library");
    expect(screen.getByText(contextText)).toBeTruthy();
    expect(screen.getByText(historyText)).toBeTruthy();
  });

  it("Enable Auto Sync cannot be turned on without a folder, but can be turned off", async () => {
    core = settingsCore({ obsidianExportPath: null, obsidianSyncEnabled: false });
    await openWindow("?tab=connections");
    expect((screen.getByRole("switch", { name: "Enable Auto Sync" }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    resetSettingsStoreForTests();
    core = settingsCore({ obsidianExportPath: null, obsidianSyncEnabled: true });
    await openWindow("?tab=connections");
    const on = screen.getByRole("switch", { name: "Enable Auto Sync" }) as HTMLButtonElement;
    expect(on.disabled).toBe(false);
    fireEvent.click(on);
    await waitFor(() => expect(stored().obsidianSyncEnabled).toBe(false));
    await waitFor(() => expect(core.count("restart_obsidian_watcher")).toBe(1));
  });

  it("a failed save shows the toast in the current language and keeps the new value on screen", async () => {
    core = settingsCore();
    await openWindow("");
    core.on("plugin:store|set", () => {
      throw new CoreError("disk full");
    });
    fireEvent.click(screen.getByRole("switch", { name: "Notify when Clip saved" }));
    await waitFor(() => expect(toastTexts()).toContain("Failed to save settings"));
    expect(screen.getByRole("switch", { name: "Notify when Clip saved" }).getAttribute("aria-checked")).toBe("false");

    fireEvent.change(screen.getByRole("combobox", { name: "Interface Language" }), { target: { value: "ja" } });
    await waitFor(() => expect(toastTexts()).toContain("設定の保存に失敗しました"));
    expect((screen.getByRole("combobox", { name: "表示言語" }) as HTMLSelectElement).value).toBe("ja");
  });
});

describe("feeds tab", () => {
  it("the two Behavior switches reread on the window's own config-changed; the records do not", async () => {
    core = settingsCore();
    await openWindow("?tab=feeds");
    const unread = () => screen.getByRole("switch", { name: "Show Unread Only" }).getAttribute("aria-checked");
    expect(unread()).toBe("true"); // unset: as the feed list applies it
    const appLoads = core.count("get_app_config");
    core.on("get_ui_config", () => JSON.stringify({ isUnreadOnly: false }));
    await act(async () => {
      core.fire("config-changed", { source: "ui", windowLabel: "settings" });
      await flushPromises();
    });
    await waitFor(() => expect(unread()).toBe("false"));
    // the switches read the settings module themselves (one call); the window's records stay
    expect(core.count("get_app_config")).toBe(appLoads + 1);
    core.on("patch_ui_config", () => null);
    fireEvent.click(screen.getByRole("switch", { name: "Show Unread Only" }));
    await waitFor(() => expect(core.count("patch_ui_config")).toBe(1));
    const patch = JSON.parse(core.calls.find((c) => c.cmd === "patch_ui_config")!.args.patchJson as string);
    expect(patch.entries.isUnreadOnly).toMatchObject({ value: true, attempt: "initial" });
    await waitFor(() => expect(core.emitted).toContainEqual({ event: "config-changed", payload: { source: "ui", windowLabel: "settings" } }));
  });

  it("an OPML file without feeds imports nothing", async () => {
    core = settingsCore();
    core.on("plugin:dialog|open", () => ["/home/u/empty.opml"]);
    core.on("parse_opml", () => ({ title: null, feeds: [], folderCount: 0 }));
    await openWindow("?tab=feeds");
    fireEvent.click(screen.getByRole("button", { name: "Import OPML" }));
    await waitFor(() => expect(toastTexts()).toContain("No feeds found in the OPML file."));
    expect(core.calls.find((c) => c.cmd === "parse_opml")?.args).toEqual({ filePath: "/home/u/empty.opml" });
    expect(core.count("import_opml_feeds")).toBe(0);
    expect(core.count("refresh_all_feeds")).toBe(0);
  });

  it("an import that added feeds refreshes all feeds in the background; one that added none does not", async () => {
    const feeds = [
      { url: "https://a.example/feed", title: "A", folderPath: [] },
      { url: "https://b.example/feed", title: "B", folderPath: ["Tech"] },
    ];
    core = settingsCore();
    core.on("plugin:dialog|open", () => ["/x.opml"]);
    core.on("parse_opml", () => ({ title: "Mine", feeds, folderCount: 1 }));
    let added = 1;
    core.on("import_opml_feeds", () => ({ feedsAdded: added, feedsSkipped: 2 - added, foldersCreated: 0 }));
    core.on("refresh_all_feeds", () => ({ totalInserted: 0, errors: [], truncatedFeeds: [] }));
    await openWindow("?tab=feeds");
    fireEvent.click(screen.getByRole("button", { name: "Import OPML" }));
    await waitFor(() => expect(toastTexts()).toContain("Imported 1 feeds (1 skipped)"));
    expect(core.calls.find((c) => c.cmd === "import_opml_feeds")?.args).toEqual({ feeds });
    await waitFor(() => expect(core.count("refresh_all_feeds")).toBe(1));
    added = 0;
    fireEvent.click(screen.getByRole("button", { name: "Import OPML" }));
    await waitFor(() => expect(toastTexts()).toContain("Imported 0 feeds (2 skipped)"));
    expect(core.count("refresh_all_feeds")).toBe(1);
  });

  it("export proposes today's local date and reports the count; a cancelled dialog does nothing", async () => {
    expect(opmlExportFileName(new Date(2024, 0, 5, 23, 30))).toBe("farrowlune_feeds_20240105.opml");
    core = settingsCore();
    let answer: string | null = null;
    core.on("plugin:dialog|save", () => answer);
    core.on("export_opml_feeds", () => 3);
    await openWindow("?tab=feeds");
    fireEvent.click(screen.getByRole("button", { name: "Export OPML" }));
    await waitFor(() => expect(core.count("plugin:dialog|save")).toBe(1));
    await act(() => flushPromises());
    expect(core.count("export_opml_feeds")).toBe(0);
    const opts = core.calls.find((c) => c.cmd === "plugin:dialog|save")!.args;
    expect(opts).toEqual({ defaultPath: opmlExportFileName(), filters: [{ name: "OPML", extensions: ["opml"] }] });
    answer = "/home/u/out.opml";
    fireEvent.click(screen.getByRole("button", { name: "Export OPML" }));
    await waitFor(() => expect(toastTexts()).toContain("Exported 3 feeds"));
    expect(core.calls.find((c) => c.cmd === "export_opml_feeds")?.args).toEqual({ filePath: "/home/u/out.opml" });
  });

  it("auto-refresh choices go to local storage and are announced in the page and to all windows", async () => {
    core = settingsCore();
    const announced: unknown[] = [];
    window.addEventListener("farrowlune:feed-auto-refresh-settings-changed", (e) => announced.push((e as CustomEvent).detail));
    window.localStorage.setItem("settings.feed_auto_refresh_interval", "12345");
    await openWindow("?tab=feeds");
    const interval = screen.getByRole("combobox", { name: "Refresh Interval" }) as HTMLSelectElement;
    expect(interval.value).toBe("1800000");
    expect(interval.disabled).toBe(true);
    fireEvent.click(screen.getByRole("switch", { name: "Enable Auto Refresh" }));
    fireEvent.change(interval, { target: { value: "3600000" } });
    expect(window.localStorage.getItem("settings.feed_auto_refresh_enabled")).toBe("true");
    expect(window.localStorage.getItem("settings.feed_auto_refresh_interval")).toBe("3600000");
    expect(announced).toEqual([{ enabled: true }, { intervalMs: 3600000 }]);
    await waitFor(() =>
      expect(core.emitted.filter((e) => e.event === "farrowlune:feed-auto-refresh-settings-changed").map((e) => e.payload)).toEqual([
        { enabled: true },
        { intervalMs: 3600000 },
      ]),
    );
  });
});

describe("advanced tab", () => {
  it("browsers: a choice stores no profile; profiles show only when the browser has some; other devices are listed", async () => {
    core = settingsCore();
    core.memory.machineOverrides = { "other-box": { browserSelection: "firefox", browserProfile: "work" } };
    core.on("get_installed_browsers", () => [
      { id: "chrome", name: "Google Chrome", path: "/usr/bin/google-chrome", supportsProfiles: true },
      { id: "firefox", name: "Firefox", path: "/usr/bin/firefox", supportsProfiles: true },
      { id: "epiphany", name: "Web", path: "/usr/bin/epiphany", supportsProfiles: false },
    ]);
    core.on("get_browser_profiles", (a) => (a.browserId === "chrome" ? [{ id: "Default", name: "Person 1" }] : []));
    await openWindow("?tab=advanced");
    const select = await screen.findByRole("combobox", { name: "Default Browser" });
    await waitFor(() => expect((select as HTMLSelectElement).disabled).toBe(false));
    expect(screen.getByText("Settings for this computer (this-host)")).toBeTruthy();
    const devices = screen.getByText("Other Devices").parentElement!;
    expect(within(devices).getByText("firefox / work")).toBeTruthy();

    fireEvent.change(select, { target: { value: "firefox" } });
    await waitFor(() => expect((core.memory.machineOverrides as Record<string, unknown>)["this-host"]).toEqual({ browserSelection: "firefox", browserProfile: null }));
    expect(stored().browserSelection).toBe("firefox");
    expect(stored().browserProfile).toBeNull();
    expect(screen.queryByRole("combobox", { name: "Browser Profile" })).toBeNull();

    fireEvent.change(select, { target: { value: "chrome" } });
    const profile = await screen.findByRole("combobox", { name: "Browser Profile" });
    fireEvent.change(profile, { target: { value: "Default" } });
    await waitFor(() => expect((core.memory.machineOverrides as Record<string, unknown>)["this-host"]).toEqual({ browserSelection: "chrome", browserProfile: "Default" }));

    fireEvent.change(select, { target: { value: "epiphany" } });
    expect(await screen.findByText("Web does not support profiles.")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Remove other-box" }));
    await waitFor(() => expect(toastTexts()).toContain("Removed settings for other-box"));
    expect(core.memory.machineOverrides).not.toHaveProperty("other-box");
  });

  it("restarting onboarding un-finishes the guide and the tour", async () => {
    core = settingsCore({ isOnboarded: true, onboardingProgress: ["mission_language"], coachTourCompleted: true });
    await openWindow("?tab=advanced");
    fireEvent.click(screen.getByRole("button", { name: "Start Guide" }));
    const dialog = screen.getByRole("dialog", { name: "Restart Onboarding" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Start Guide" }));
    await waitFor(() => expect(toastTexts()).toContain("Ready to restart onboarding guide!"));
    expect(stored()).toMatchObject({ isOnboarded: false, onboardingProgress: [], coachTourCompleted: false });
  });
});

describe("connections and about", () => {
  it("an unlanded MCP command shows its failure; copying shows Copied! and switching clients resets it", async () => {
    core = settingsCore();
    core.on("get_mcp_stdio_config", () => {
      throw new CoreError("Command get_mcp_stdio_config not found");
    });
    await openWindow("?tab=connections");
    await waitFor(() => expect(toastTexts()).toContain("Command get_mcp_stdio_config not found"));
    expect(screen.getByText("Not available")).toBeTruthy();
    cleanup();
    resetSettingsStoreForTests();

    core = settingsCore();
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await openWindow("?tab=connections");
    await screen.findByText("{claude}");
    fireEvent.click(screen.getByRole("button", { name: "Copy Config" }));
    await screen.findByRole("button", { name: "Copied!" });
    expect(writeText).toHaveBeenCalledWith("{claude}");
    expect(toastTexts()).toContain("Claude config copied");
    fireEvent.click(screen.getByRole("radio", { name: "Cursor" }));
    expect(screen.getByRole("button", { name: "Copy Command" })).toBeTruthy();
    expect(screen.getByText("/opt/farrowlune-mcp")).toBeTruthy();
  });

  it("links open only as web addresses, through open_url_in_browser", async () => {
    const { openExternalLink } = await import("./links");
    core = settingsCore();
    core.on("open_url_in_browser", () => null);
    expect(await openExternalLink("javascript:alert(1)")).toBe(false);
    expect(await openExternalLink("file:///etc/passwd")).toBe(false);
    expect(core.count("open_url_in_browser")).toBe(0);
    await openWindow("?tab=about");
    fireEvent.click(screen.getByRole("button", { name: /Send Feedback/ }));
    await waitFor(() => expect(core.calls.find((c) => c.cmd === "open_url_in_browser")?.args).toEqual({ url: "https://farrowlune.app/feedback" }));
  });
});
