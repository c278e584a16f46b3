import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage, currentLanguage } from "../i18n/i18n";
import MainWindow from "../main-window/MainWindow";
import { createAppStore, type AppStore } from "../main-window/appState";
import { defaultAppSettings, type AppSettings } from "../settings/appConfig";
import { resetSavedKeysForTests } from "../settings-window/providers/llmConfig";
import { resetSettingsStoreForTests } from "../settings/store";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { CoachTour, CoachTourController, START_TOUR_EVENT } from "../tour/CoachTour";
import { TOUR_STEPS, type TourStep } from "../tour/steps";
import { recordOnboardingMission } from "./missions";

let core: FakeCore;

function mainCore(app: Partial<AppSettings> = {}, gate?: Promise<void>) {
  core = installFakeCore();
  core.memory.appConfig = { ...defaultAppSettings(), ...app };
  core.on("get_startup_mode", () => "Normal");
  core.on("get_app_config", async () => {
    if (gate) await gate;
    return { ...defaultAppSettings(), ...(core.memory.appConfig as object) };
  });
  core.on("get_ui_config", () => null);
  core.on("get_app_info", () => ({ identifier: "app.farrowlune.Farrowlune", version: "0.5.0" }));
  core.on("check_embedding_model_ready", () => true);
  core.on("consume_pending_deep_link", () => null);
  core.on("consume_pending_notification_clip", () => null);
  core.on("get_ai_queue_snapshot", () => ({ jobs: [] }));
  core.on("get_library_search_index_status", () => ({}));
  core.on("prepare_library_search_index", () => ({}));
  core.on("cleanup_expired_cache", () => 0);
  core.on("plugin:updater|check", () => null);
  core.on("get_secret", () => {
    throw new CoreError("No matching entry found");
  });
  core.on("save_secret", () => null);
  return core;
}

const stored = () => core.memory.appConfig as AppSettings;
const step = () => document.querySelector<HTMLElement>("[role=dialog] [data-step]")?.dataset.step ?? null;

beforeEach(() => {
  resetSettingsStoreForTests();
  resetSavedKeysForTests();
  window.localStorage.clear();
  changeLanguage("en");
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  removeFakeCore();
  changeLanguage("en");
});

async function mainWindow(app: Partial<AppSettings> = {}, gate?: Promise<void>) {
  mainCore(app, gate);
  const store = createAppStore();
  render(<MainWindow store={store} />);
  await screen.findByTestId("reader-column");
  return store;
}

describe("first-run guide", () => {
  it("stays hidden until the settings are loaded, then shows while not onboarded", async () => {
    let release!: () => void;
    await mainWindow({}, new Promise<void>((r) => (release = r)));
    await act(() => flushPromises());
    expect(step()).toBeNull();
    await act(async () => {
      release();
      await flushPromises();
    });
    await waitFor(() => expect(step()).toBe("welcome"));
  });

  it("is not shown to an onboarded user", async () => {
    await mainWindow({ isOnboarded: true, coachTourCompleted: true });
    await act(() => flushPromises(20));
    expect(step()).toBeNull();
  });

  it("the language step stores both keys, switches the page and records its mission once", async () => {
    await mainWindow();
    await waitFor(() => expect(step()).toBe("welcome"));
    fireEvent.click(screen.getByRole("button", { name: "Get Started" }));
    fireEvent.click(screen.getByRole("radio", { name: "日本語" }));
    await waitFor(() => expect(stored()).toMatchObject({ uiLanguage: "ja", preferredLanguage: "ja", onboardingProgress: ["mission_language"] }));
    expect(currentLanguage()).toBe("ja");
    fireEvent.click(screen.getByRole("radio", { name: "Español" }));
    await waitFor(() => expect(stored()).toMatchObject({ uiLanguage: "es", preferredLanguage: "es" }));
    expect(stored().onboardingProgress).toEqual(["mission_language"]);
  });

  // The closing checklist ticks the language step however it was done.
  it.each([
    ["a language picked", "en", "Español", "es"],
    ["the shown language taken with Next", "en", null, "en"],
  ])("the checklist ticks the language step: %s", async (_name, shown, pick, stores) => {
    await mainWindow({ uiLanguage: shown });
    await waitFor(() => expect(step()).toBe("welcome"));
    const next = () => {
      const buttons = [...document.querySelectorAll<HTMLButtonElement>("[role=dialog] .fl-onboarding-nav button")];
      fireEvent.click(buttons[buttons.length - 1]);
    };
    next();
    await waitFor(() => expect(step()).toBe("language"));
    if (pick) fireEvent.click(screen.getByRole("radio", { name: pick }));
    for (const s of ["language", "appearance", "ai-select", "feeds", "extension"]) {
      await waitFor(() => expect(step()).toBe(s));
      next();
    }
    await waitFor(() => expect(step()).toBe("final"));
    const items = [...document.querySelectorAll(".fl-onboarding-missions li")];
    // the language mission is the list's first
    expect(items.map((li) => li.classList.contains("is-done"))).toEqual([true, false, false, false, false, false, false]);
    expect(stored().onboardingProgress).toEqual(["mission_language"]);
    await waitFor(() => expect(stored()).toMatchObject({ uiLanguage: stores, preferredLanguage: stores }));
  });

  it("a key that fails its check reads in the user's words; one that passes becomes the active provider", async () => {
    await mainWindow();
    await waitFor(() => expect(step()).toBe("welcome"));
    core.on("is_afm_supported", () => false);
    let fail = true;
    core.on("list_models", () => {
      if (fail) throw new CoreError("OpenAI API Error (401): invalid_api_key");
      return ["gpt-4o", "gpt-5.4-nano", "gpt-5"];
    });
    fireEvent.click(screen.getByRole("button", { name: "Get Started" }));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(step()).toBe("ai-select");
    await act(() => flushPromises());
    expect(screen.queryByRole("button", { name: "Enable Apple Intelligence" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "OpenAI" }));
    fireEvent.change(screen.getByLabelText("API Key"), { target: { value: "sk-typed" } });
    fireEvent.click(screen.getByRole("button", { name: "Verify" }));
    expect(await screen.findByText("API Key is invalid. Please double-check and try again.")).toBeTruthy();
    expect(core.calls.find((c) => c.cmd === "list_models")?.args).toMatchObject({
      provider: { id: "onboarding-temp", name: "Main OpenAI", type: "openai", endpoint: "https://api.openai.com/v1", apiKey: "sk-typed", model: "gpt-5.4-nano" },
    });

    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "Verify" }));
    const model = (await screen.findByLabelText("Model")) as HTMLSelectElement;
    expect(model.value).toBe("gpt-5.4-nano");
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(step()).toBe("feeds"));
    const cfg = core.memory.llmConfig as { providers: Record<string, unknown>[]; activeProviderId: string };
    expect(cfg.providers).toHaveLength(1);
    expect(cfg.providers[0]).toMatchObject({ name: "Main OpenAI", type: "openai", model: "gpt-5.4-nano", apiKey: null, availableModels: ["gpt-4o", "gpt-5", "gpt-5.4-nano"] });
    expect(cfg.providers[0].id).not.toBe("onboarding-temp");
    expect(cfg.activeProviderId).toBe(cfg.providers[0].id);
    expect(core.calls.find((c) => c.cmd === "save_secret")?.args).toEqual({ key: `provider_${cfg.providers[0].id}`, value: "sk-typed" });
    await waitFor(() => expect(stored().onboardingProgress).toContain("mission_ai_setup"));
  });

  it("the on-device model is offered only when supported and becomes the active provider", async () => {
    await mainWindow();
    await waitFor(() => expect(step()).toBe("welcome"));
    core.on("is_afm_supported", () => true);
    fireEvent.click(screen.getByRole("button", { name: "Get Started" }));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    fireEvent.click(await screen.findByRole("button", { name: "Enable Apple Intelligence" }));
    await waitFor(() => expect(step()).toBe("feeds"));
    const cfg = core.memory.llmConfig as { providers: Record<string, unknown>[]; activeProviderId: string };
    expect(cfg.providers[0]).toMatchObject({ type: "foundation", endpoint: "http://127.0.0.1:9999/v1", model: "foundation" });
    expect(cfg.activeProviderId).toBe(cfg.providers[0].id);
    expect(core.count("is_afm_supported")).toBe(1);
  });

  it("feeds added by address are fetched together when the step is left; the extension page opens as a web address", async () => {
    await mainWindow();
    await waitFor(() => expect(step()).toBe("welcome"));
    core.on("add_feed", (a) => ({ id: 1, url: a.url, title: "Example", siteUrl: null, iconUrl: null, lastFetchedAt: null, createdAt: 1, isEnabled: true, unreadCount: 0, searchHitCount: null, folderId: null }));
    core.on("preview_feed", () => ({ title: "Example", description: null, siteUrl: null, iconUrl: null, items: [] }));
    core.on("refresh_all_feeds", () => ({ totalInserted: 0, errors: [], truncatedFeeds: [] }));
    core.on("open_url_in_browser", () => null);
    fireEvent.click(screen.getByRole("button", { name: "Get Started" }));
    for (let i = 0; i < 2; i++) fireEvent.click(screen.getByRole("button", { name: "Next" }));
    fireEvent.click(screen.getByRole("button", { name: "Skip for Now" }));
    expect(step()).toBe("feeds");
    fireEvent.change(screen.getByLabelText("Feed address"), { target: { value: " https://example.com/feed " } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect(await screen.findByText("Example")).toBeTruthy();
    expect(core.calls.find((c) => c.cmd === "add_feed")?.args).toEqual({ url: "https://example.com/feed", autoFetch: false });
    expect(core.count("refresh_all_feeds")).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(step()).toBe("extension");
    await waitFor(() => expect(core.count("refresh_all_feeds")).toBe(1));
    fireEvent.click(screen.getByRole("button", { name: "Get Browser Extension" }));
    // the language step was passed with Next: done with the language shown
    await waitFor(() => expect(stored().onboardingProgress).toEqual(["mission_language", "mission_feed_added", "mission_extension"]));
    expect(core.calls.find((c) => c.cmd === "open_url_in_browser")?.args).toEqual({ url: "https://farrowlune.app/extension" });
  });
});

describe("the guide's feed step", () => {
  async function atFeedsStep() {
    await mainWindow();
    await waitFor(() => expect(step()).toBe("welcome"));
    fireEvent.click(screen.getByRole("button", { name: "Get Started" }));
    for (let i = 0; i < 2; i++) fireEvent.click(screen.getByRole("button", { name: "Next" }));
    fireEvent.click(screen.getByRole("button", { name: "Skip for Now" }));
    expect(step()).toBe("feeds");
  }
  const submit = (address: string) => {
    fireEvent.change(screen.getByLabelText("Feed address"), { target: { value: address } });
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
  };

  it("a page address adds the first feed the page names; a page without one adds nothing and says so", async () => {
    await atFeedsStep();
    core.on("preview_feed", () => {
      throw new CoreError("Failed to parse feed: Extra content at the end of the document");
    });
    let found = [{ url: "https://site.example/rss.xml", title: "Site", feedType: "rss" }, { url: "https://site.example/atom.xml", title: null, feedType: "atom" }];
    core.on("discover_feed", () => found);
    core.on("add_feed", (a) => ({ id: 1, url: a.url, title: "Site news", siteUrl: null, iconUrl: null, lastFetchedAt: null, createdAt: 1, isEnabled: true, unreadCount: 0, searchHitCount: null, folderId: null }));
    submit("https://site.example/");
    expect(await screen.findByText("Site news")).toBeTruthy();
    expect(core.calls.filter((c) => c.cmd === "add_feed").map((c) => c.args)).toEqual([{ url: "https://site.example/rss.xml", autoFetch: false }]);
    await waitFor(() => expect(stored().onboardingProgress).toEqual(["mission_language", "mission_feed_added"]));

    found = [];
    submit("https://plain.example/");
    expect(await screen.findByText("No feed was found at this address, so nothing was added.")).toBeTruthy();
    expect(core.count("add_feed")).toBe(1);
  });
});

describe("missions", () => {
  function loadedStore(app: Partial<AppSettings> = {}): AppStore {
    return createAppStore({ ...createAppStore().get(), appConfig: { ...defaultAppSettings(), ...app }, appConfigLoaded: true });
  }

  it("enter the progress once each, and not at all once the guide is finished or before the settings load", async () => {
    core = installFakeCore();
    const store = loadedStore();
    expect(recordOnboardingMission(store, "mission_clip_starred")).toBe(true);
    expect(recordOnboardingMission(store, "mission_clip_starred")).toBe(false);
    expect(recordOnboardingMission(store, "mission_read_later")).toBe(true);
    expect(store.get().appConfig.onboardingProgress).toEqual(["mission_clip_starred", "mission_read_later"]);
    await waitFor(() => expect((core.memory.appConfig as AppSettings).onboardingProgress).toEqual(["mission_clip_starred", "mission_read_later"]));

    expect(recordOnboardingMission(loadedStore({ isOnboarded: true }), "mission_clip_archived")).toBe(false);
    expect(recordOnboardingMission(createAppStore(), "mission_clip_archived")).toBe(false);
  });
});

describe("guided tour", () => {
  const steps: TourStep[] = [
    { id: "a", target: "library-nav", mode: "library" },
    { id: "b", target: "library-filters", mode: "library" },
    { id: "c", target: "feeds-nav", mode: "feeds" },
    { id: "d", target: null, mode: null },
  ];

  it("a step whose element is missing is skipped, forwards and back", () => {
    core = installFakeCore();
    const store = createAppStore();
    const present = new Set(["library-nav", "feeds-nav"]);
    const tour = new CoachTourController(store, steps, (s) => (s.target && present.has(s.target) ? document.body : null));
    vi.useFakeTimers();
    tour.start();
    expect(tour.current()?.step.id).toBe("a");
    tour.next(); // b is missing; c needs the feeds mode first
    expect(store.get().mode).toBe("feeds");
    expect(tour.current()?.step.id).toBe("a");
    vi.advanceTimersByTime(79);
    expect(tour.current()?.step.id).toBe("a");
    vi.advanceTimersByTime(1);
    expect(tour.current()?.step.id).toBe("c");
    tour.back(); // b is skipped on the way back too
    vi.advanceTimersByTime(80);
    expect(tour.current()?.step.id).toBe("a");
    expect(store.get().mode).toBe("library");
  });

  it("a replay tears the running tour down with its timers and starts at once", () => {
    core = installFakeCore();
    const store = createAppStore();
    const tour = new CoachTourController(store, steps, () => document.body);
    vi.useFakeTimers();
    tour.startLater();
    expect(tour.pendingTimers()).toBe(1);
    tour.start();
    expect(tour.pendingTimers()).toBe(0);
    expect(tour.current()?.step.id).toBe("a");
    tour.next();
    tour.next(); // waiting for the feeds mode
    expect(tour.pendingTimers()).toBe(1);
    store.set({ mode: "library" });
    tour.start();
    expect(tour.pendingTimers()).toBe(0);
    expect(tour.current()?.step.id).toBe("a");
    vi.advanceTimersByTime(1000);
    expect(tour.current()?.step.id).toBe("a");
  });

  it("ending switches to the library and stores the tour as completed", async () => {
    core = installFakeCore();
    core.memory.appConfig = { ...defaultAppSettings(), isOnboarded: true };
    const store = createAppStore();
    store.set({ mode: "feeds" });
    const tour = new CoachTourController(store, [{ id: "d", target: null, mode: null }], () => null);
    tour.start();
    tour.next();
    expect(tour.current()).toBeNull();
    expect(store.get().mode).toBe("library");
    expect(store.get().appConfig.coachTourCompleted).toBe(true);
    await waitFor(() => expect((core.memory.appConfig as AppSettings).coachTourCompleted).toBe(true));
  });

  it("starts 500 ms after the guide is finished, not when the user was onboarded already; the replay event restarts it", async () => {
    core = installFakeCore();
    vi.useFakeTimers();
    const store = createAppStore();
    render(<CoachTour store={store} />);
    const shown = () => document.querySelector<HTMLElement>("[data-testid=coach-tour]")?.dataset.step ?? null;
    act(() => store.set({ appConfigLoaded: true, appConfig: { ...defaultAppSettings(), isOnboarded: false } }));
    act(() => store.set((s) => ({ appConfig: { ...s.appConfig, isOnboarded: true } })));
    act(() => vi.advanceTimersByTime(499));
    expect(shown()).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(store.get().mode).toBe("feeds"); // started: on its way to the feeds steps
    // no frame views here: every step but the keyboard one has no element
    act(() => vi.advanceTimersByTime(200));
    expect(shown()).toBe("shortcuts");
    expect(screen.getByText(`${TOUR_STEPS.length} of ${TOUR_STEPS.length}`)).toBeTruthy();
    act(() => {
      fireEvent.click(screen.getByRole("button", { name: "Done" }));
    });
    expect(shown()).toBeNull();
    act(() => {
      window.dispatchEvent(new Event(START_TOUR_EVENT));
    });
    act(() => vi.advanceTimersByTime(200));
    expect(shown()).toBe("shortcuts");
    vi.useRealTimers();
  });

  it("loading the settings of an onboarded user starts nothing", () => {
    core = installFakeCore();
    vi.useFakeTimers();
    const store = createAppStore();
    render(<CoachTour store={store} />);
    act(() => store.set({ appConfigLoaded: true, appConfig: { ...defaultAppSettings(), isOnboarded: true } }));
    act(() => vi.advanceTimersByTime(2000));
    expect(document.querySelector("[data-testid=coach-tour]")).toBeNull();
  });

  it("in the main window the tour walks the frame's marked elements and the replay from the menu restarts it", async () => {
    const store = await mainWindow({ isOnboarded: true, coachTourCompleted: true });
    await act(() => flushPromises(20));
    await act(async () => {
      core.fire("replay-coach-tour", null);
      await flushPromises();
    });
    const shown = () => document.querySelector<HTMLElement>("[data-testid=coach-tour]")?.dataset.step ?? null;
    expect(shown()).toBe("libraryNav");
    await waitFor(() => expect(stored().coachTourCompleted).toBe(false));
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(shown()).toBe("libraryFilters");
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(shown()).toBe("viewMode");
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    await waitFor(() => expect(shown()).toBe("feedsNav"));
    expect(store.get().mode).toBe("feeds");
  });
});
