// A fake core that answers what the settings window asks for at start-up,
// with settings.json kept in the fake store. Tests change single answers.

import { vi } from "vitest";
import { defaultAppSettings, type AppSettings } from "../settings/appConfig";
import { CoreError, installFakeCore, type FakeCore } from "../test/fakeCore";

export function settingsCore(app: Partial<AppSettings> = {}, opts: { storeFails?: boolean } = {}): FakeCore {
  const core = installFakeCore(opts);
  core.memory.appConfig = { ...defaultAppSettings(), ...app };
  core.on("get_app_config", () => ({ ...defaultAppSettings(), ...(core.memory.appConfig as object) }));
  core.on("get_ui_config", () => null);
  core.on("get_token_usage", () => null);
  core.on("get_app_info", () => ({ identifier: "app.farrowlune.Farrowlune", version: "0.5.0" }));
  core.on("get_installed_browsers", () => []);
  core.on("get_machine_id", () => "this-host");
  core.on("get_ai_usage_history", () => []);
  core.on("get_all_tags", () => []);
  core.on("get_mcp_stdio_config", () => ({ command: "/opt/farrowlune-mcp", claudeJson: "{claude}", codexJson: "{codex}", cursorJson: "{cursor}" }));
  core.on("get_secret", () => {
    throw new CoreError("No matching entry found in secure storage");
  });
  core.on("set_tray_visibility", () => null);
  core.on("save_secret", () => null);
  core.on("delete_secret", () => null);
  core.on("restart_obsidian_watcher", () => "restarted");
  return core;
}

/** Puts the settings window's address in place before it is rendered. */
export function openAt(search: string): void {
  window.history.replaceState(null, "", `/settings${search}`);
}

export function mockScrolling(): ReturnType<typeof vi.fn> {
  const scroll = vi.fn();
  Element.prototype.scrollIntoView = scroll as unknown as Element["scrollIntoView"];
  return scroll;
}
