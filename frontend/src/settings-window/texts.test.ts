import { describe, expect, it } from "vitest";
import { t } from "../i18n/i18n";
import { en, es, ja, zh, type Table } from "../i18n/resources";
import { MISSIONS } from "../onboarding/missions";
import { TOUR_STEPS } from "../tour/steps";
import { SETTINGS_TABS } from "./navigation";

// The views of the settings window, the first-run guide and the tour.
const sources = import.meta.glob(["./**/*.{ts,tsx}", "../onboarding/**/*.{ts,tsx}", "../tour/**/*.{ts,tsx}", "!./**/*.test.*", "!../**/*.test.*"], {
  query: "?raw",
  import: "default",
  eager: true,
}) as Record<string, string>;

function usedKeys(): string[] {
  const keys = new Set<string>();
  for (const text of Object.values(sources)) {
    // (local-storage key names look alike and are left out)
    for (const m of text.matchAll(/(?<!_KEY = )"((?:settings|onboarding|coachTour|common)\.[A-Za-z0-9_.]+)"/g)) keys.add(m[1]);
  }
  for (const tab of SETTINGS_TABS) keys.add(`settings.nav.${tab}`);
  for (const m of ["light", "dark", "system"]) keys.add(`settings.general.${m}`);
  for (const c of ["claude", "cursor", "codex"]) for (const k of ["description", "step1", "step2", "step3"]) keys.add(`settings.mcp.${c}.${k}`);
  for (const s of TOUR_STEPS) for (const k of ["title", "description"]) keys.add(`coachTour.${s.id}.${k}`);
  for (const m of MISSIONS) keys.add(`onboarding.missions.${m}`);
  return [...keys].sort();
}

function leaves(table: Table, prefix = ""): string[] {
  return Object.entries(table).flatMap(([k, v]) => (typeof v === "string" ? [`${prefix}${k}`.replace(/_(one|other)$/, "")] : leaves(v, `${prefix}${k}.`)));
}

describe("texts", () => {
  it("every key the views use has an English text", () => {
    const missing = usedKeys().filter((k) => t(k, { count: 2 }, "en") === k && t(k, undefined, "en") === k);
    expect(missing).toEqual([]);
  });

  it("Japanese has every English text; Chinese and Spanish all but the article-list switch", () => {
    const groups = (table: Table) =>
      new Set(leaves({ settings: table.settings as Table, onboarding: table.onboarding as Table, coachTour: table.coachTour as Table }));
    const english = groups(en);
    const lacking = (table: Table) => [...english].filter((k) => !groups(table).has(k));
    expect(lacking(ja)).toEqual([]);
    const articleLists = ["settings.advanced.articleLists.title", "settings.advanced.articleLists.thumbnails", "settings.advanced.articleLists.thumbnailsDescription"];
    expect(lacking(zh)).toEqual(articleLists);
    expect(lacking(es)).toEqual(articleLists);
    expect(t("settings.advanced.articleLists.thumbnails", undefined, "zh")).toBe("Show article thumbnails");
  });
});
