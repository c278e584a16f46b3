import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage, LANGUAGES, t } from "../i18n/i18n";
import { CoreError, flushPromises, installFakeCore, removeFakeCore, type FakeCore } from "../test/fakeCore";
import { isOpenerFailure, openFailureText, openInBrowser, showOpenFailures } from "./openExternal";
import { currentToasts, dismissToast } from "./toast";

let core: FakeCore;
beforeEach(() => {
  core = installFakeCore();
  changeLanguage("en");
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  for (const toast of currentToasts()) dismissToast(toast.id);
  removeFakeCore();
  vi.restoreAllMocks();
  changeLanguage("en");
});

describe("a failed open in the user's words", () => {
  const address = "https://news.example/a?b=1";
  it.each([
    // the browser opener's texts
    ["Failed to open URL: xdg-open exited with 3", "No web browser could open https://news.example/a?b=1."],
    ["Failed to open URL: xdg-open was ended by signal 9", "No web browser could open https://news.example/a?b=1."],
    ["Failed to open URL with Firefox: No such file or directory", "No web browser could open https://news.example/a?b=1."],
    ["Failed to open URL with Google Chrome profile: Permission denied", "No web browser could open https://news.example/a?b=1."],
    // other failures say what they say
    ["Clip not found: Query returned no rows", "Clip not found: Query returned no rows"],
    ["Command open_clip was not run: the application is exiting", "Command open_clip was not run: the application is exiting"],
  ])("%s", (error, shown) => {
    expect(openFailureText(address, error)).toBe(shown);
    expect(isOpenerFailure(new Error(error))).toBe(error.startsWith("Failed to open URL"));
  });

  it("without an address it names the page", () => {
    expect(openFailureText(undefined, "Failed to open URL: xdg-open exited with 3")).toBe("No web browser could open the page.");
  });

  it("openInBrowser rejects with the user's words", async () => {
    core.on("open_url_in_browser", () => {
      throw new CoreError("Failed to open URL: xdg-open exited with 3");
    });
    await expect(openInBrowser("https://a.example/")).rejects.toThrow("No web browser could open https://a.example/.");
  });

  it("a window shows the failures the core reports for it, and only those", async () => {
    const off = showOpenFailures("settings");
    await flushPromises();
    core.fire("open-url-failed", { url: "https://a.example/", error: "Failed to open URL: xdg-open exited with 3", windowLabel: "main" });
    core.fire("open-url-failed", { url: "https://b.example/", error: "Failed to open URL: xdg-open exited with 3", windowLabel: "settings" });
    await vi.waitFor(() => expect(currentToasts().map((x) => [x.kind, x.message])).toEqual([["error", "No web browser could open https://b.example/."]]));
    off();
  });
});

// Texts the mends added (failed opens, the log button, the search model's
// banner, a feed row's menu): in all four languages, placeholders kept.
describe("the frame's added texts", () => {
  const keys: [string, string[]][] = [
    ["shell.openFailed", ["address"]],
    ["shell.openFailedNoAddress", []],
    ["shell.openLogViewer", []],
    ["searchIndex.preparing", []],
    ["searchIndex.progress", ["processed", "total"]],
    ["searchIndex.unavailable", []],
    ["searchIndex.modelMissing", []],
    ["searchIndex.retrying", []],
    ["searchIndex.notDownloaded", []],
    ["searchIndex.stillUnavailable", []],
    ["common.retry", []],
    ["feedsSidebar.feedActions", []],
    ["feedsSidebar.removeFeedMenu", []],
    ["feedsSidebar.removeFeedTitle", []],
    ["feedsSidebar.removeFeedConfirm", []],
    ["feedsSidebar.removeFeedQuestion", ["title"]],
  ];
  it.each(keys)("%s", (key, vars) => {
    const english = t(key, undefined, "en");
    expect(english).not.toBe(key);
    for (const { code } of LANGUAGES) {
      const text = t(key, undefined, code);
      expect(text, `${key} in ${code}`).not.toBe(key);
      if (code !== "en") expect(text, `${key} in ${code} is the English text`).not.toBe(english);
      for (const v of vars) expect(text, `${key} in ${code}`).toContain(`{{${v}}}`);
    }
  });
});
