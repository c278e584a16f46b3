import { beforeEach, describe, expect, it } from "vitest";
import { addTexts, changeLanguage, detectLanguage, LANGUAGE_STORAGE_KEY, t } from "./i18n";

beforeEach(() => {
  window.localStorage.clear();
  changeLanguage("en");
});

describe("translations", () => {
  it("interpolates {{var}} and leaves unknown placeholders alone", () => {
    expect(t("common.applyUpdatesWithShortcut", { shortcut: "⌘U" })).toBe("Apply Updates (⌘U)");
    expect(t("common.shortcut")).toBe("Shortcut {{shortcut}}");
    changeLanguage("ja");
    expect(t("common.shortcut", { shortcut: "K" })).toBe("ショートカット K");
  });

  it("falls back to English for a key the language lacks, and to the key when nobody has it", () => {
    addTexts("en", "probe", { onlyEnglish: "Only in English" });
    addTexts("zh", "probe", {});
    changeLanguage("zh");
    expect(t("probe.onlyEnglish")).toBe("Only in English");
    expect(t("common.cancel")).toBe("取消");
    expect(t("no.such.key")).toBe("no.such.key");
  });

  it("picks plural forms by count", () => {
    addTexts("en", "plural", { item_one: "{{count}} item", item_other: "{{count}} items" });
    expect(t("plural.item", { count: 1 })).toBe("1 item");
    expect(t("plural.item", { count: 5 })).toBe("5 items");
    addTexts("ja", "plural", { item_other: "{{count}} 件" });
    changeLanguage("ja");
    expect(t("plural.item", { count: 1 })).toBe("1 件");
  });

  it("detects from local storage first, then the browser's languages", () => {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, "es");
    expect(detectLanguage()).toBe("es");
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, "klingon");
    const langs = Object.getOwnPropertyDescriptor(Navigator.prototype, "languages");
    Object.defineProperty(navigator, "languages", { value: ["fr-FR", "zh-CN"], configurable: true });
    try {
      expect(detectLanguage()).toBe("zh");
    } finally {
      delete (navigator as unknown as Record<string, unknown>).languages;
      if (langs) Object.defineProperty(Navigator.prototype, "languages", langs);
    }
  });

  it("caches the chosen language and ignores unknown codes", () => {
    changeLanguage("es");
    changeLanguage("xx");
    expect(window.localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe("es");
    expect(t("common.save")).toBe("Guardar");
  });
});
