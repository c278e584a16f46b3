import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CoreError, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { resetSettingsStoreForTests } from "../settings/store";
import { defaultAppSettings } from "../settings/appConfig";
import { changeLanguage } from "../i18n/i18n";
import MainWindow from "./MainWindow";
import { createAppStore } from "./appState";

let core: FakeCore;

function baseCore(mode: unknown) {
  core = installFakeCore();
  core.on("get_startup_mode", () => {
    if (mode instanceof CoreError) throw mode;
    return mode;
  });
  core.on("get_app_config", () => defaultAppSettings());
  core.on("get_ui_config", () => null);
  core.on("get_app_info", () => ({ identifier: "org.farrowlune", version: "0.5.0" }));
  core.on("check_embedding_model_ready", () => true);
  core.on("consume_pending_deep_link", () => null);
  core.on("consume_pending_notification_clip", () => null);
  core.on("get_ai_queue_snapshot", () => ({}));
  core.on("get_library_search_index_status", () => ({}));
  core.on("prepare_library_search_index", () => ({}));
  core.on("cleanup_expired_cache", () => 0);
  core.on("plugin:updater|check", () => null);
  core.on("open_data_folder", () => null);
  return core;
}

beforeEach(() => {
  resetSettingsStoreForTests();
  window.localStorage.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  removeFakeCore();
});

const degraded = (canResetDatabase: boolean) => ({ Degraded: { reason: "file is not a database", canResetDatabase } });

describe("start-up gates", () => {
  it("normal mode with the model ready opens the application after exactly one mode call", async () => {
    baseCore("Normal");
    render(<MainWindow store={createAppStore()} />);
    expect(await screen.findByTestId("reader-column")).toBeTruthy();
    expect(screen.getByTestId("sidebar")).toBeTruthy();
    expect(core.count("get_startup_mode")).toBe(1);
    expect(core.count("initialize_embedding_model")).toBe(0);
  });

  it("a corrupt database shows the reset variant; the reset dialog calls reset_database and shows a failure", async () => {
    baseCore(degraded(true));
    core.on("reset_database", () => {
      throw new CoreError("quarantine failed: permission denied");
    });
    render(<MainWindow store={createAppStore()} />);
    expect(await screen.findByText("Database Initialization Failed")).toBeTruthy();
    screen.getByText("Farrowlune couldn't initialize the database. An update may resolve this issue.");
    screen.getByText("file is not a database");
    fireEvent.click(screen.getByRole("button", { name: "Reset Database" }));
    const dialog = screen.getByRole("dialog", { name: "Reset Database?" });
    expect(dialog.textContent).toContain(
      "This will remove your existing database and create a fresh one. All clips and feeds will be lost.",
    );
    expect(dialog.textContent).not.toContain("settings");
    fireEvent.click(screen.getByRole("button", { name: "Reset & Restart" }));
    expect(await screen.findByText("quarantine failed: permission denied")).toBeTruthy();
    expect(core.count("reset_database")).toBe(1);
    expect(console.error).toHaveBeenCalledWith("Failed to reset database:", "quarantine failed: permission denied");
    expect(core.count("check_embedding_model_ready")).toBe(0);
  });

  it("a database that must not be reset offers no reset, opens the data folder, and still checks for updates", async () => {
    baseCore(degraded(false));
    render(<MainWindow store={createAppStore()} />);
    expect(await screen.findByText("Database Repair Required")).toBeTruthy();
    screen.getByText(
      "Farrowlune stopped before writing more data. Keep the database, back it up and repair the references shown below.",
    );
    expect(screen.queryByRole("button", { name: "Reset Database" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open Data Folder" }));
    await waitFor(() => expect(core.count("open_data_folder")).toBe(1));
    await waitFor(() => expect(core.count("plugin:updater|check")).toBe(1));
    screen.getByText("v0.5.0");
  });

  it("a failing mode call is a degraded start without reset", async () => {
    baseCore(new CoreError("bridge refused"));
    render(<MainWindow store={createAppStore()} />);
    expect(await screen.findByText("Database Repair Required")).toBeTruthy();
    screen.getByText("Could not determine database startup mode: bridge refused");
    expect(screen.queryByRole("button", { name: "Reset Database" })).toBeNull();
  });

  it("downloads the embedding model once, showing the notice, then opens the application", async () => {
    baseCore("Normal");
    core.on("check_embedding_model_ready", () => false);
    let finish!: () => void;
    core.on("initialize_embedding_model", () => new Promise<null>((r) => (finish = () => r(null))));
    const store = createAppStore();
    render(<MainWindow store={store} />);
    expect(await screen.findByText("Downloading Embedding Model...")).toBeTruthy();
    screen.getByText("This only happens once");
    await act(async () => finish());
    expect(await screen.findByTestId("reader-column")).toBeTruthy();
    expect(store.get().embeddingReady).toBe(true);
    await waitFor(() => expect(core.count("prepare_library_search_index")).toBe(1));
  });

  it("a rejecting model check opens the application without the notice and without the model", async () => {
    baseCore("Normal");
    core.on("check_embedding_model_ready", () => {
      throw new CoreError("no model");
    });
    const store = createAppStore();
    render(<MainWindow store={store} />);
    expect(await screen.findByTestId("reader-column")).toBeTruthy();
    expect(screen.queryByText("Downloading Embedding Model...")).toBeNull();
    expect(store.get().embeddingReady).toBe(false);
    expect(console.error).toHaveBeenCalledWith("Embedding initialization failed:", "no model");
    // The index is prepared all the same: the core answers whether it can be built.
    await waitFor(() => expect(core.count("prepare_library_search_index")).toBe(1));
  });
});

describe("the frame's sidebar", () => {
  it("titles the settings button in the interface language", async () => {
    baseCore("Normal");
    render(<MainWindow store={createAppStore()} />);
    const title = () => screen.getByRole("button", { name: "Open Settings" }).getAttribute("title");
    await screen.findByRole("button", { name: "Open Settings" }, { timeout: 5000 });
    expect(title()).toBe("Settings");
    act(() => changeLanguage("ja"));
    await waitFor(() => expect(title()).toBe("設定"));
    act(() => changeLanguage("en"));
  });
});
