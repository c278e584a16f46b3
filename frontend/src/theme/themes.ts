export const THEMES = [
  { id: "default", name: "Default", description: "Standard clean interface" },
  { id: "stellar", name: "Stellar Midnight", description: "Deep blue & crisp white" },
  { id: "red-graphite", name: "Red Graphite", description: "Bold red accents & dark graphite" },
  { id: "sakura", name: "Sakura", description: "Soft pink & cherry blossoms" },
  { id: "solarized", name: "Solarized", description: "Precision colors for machines and people" },
  { id: "monochrome", name: "Monochrome", description: "Pure contrast & simplicity" },
] as const;

export type ThemeId = (typeof THEMES)[number]["id"];
export type ThemeMode = "light" | "dark" | "system";
export type EffectiveMode = "light" | "dark";

/**
 * The mode of every window while none is stored: the main window's dark. One
 * value for all windows, so a settings or log window opened on a fresh
 * profile draws as the main window does.
 */
export const DEFAULT_THEME_MODE: ThemeMode = "dark";

export const THEME_MODE_KEY = "ui-theme-mode";
export const THEME_ID_KEY = "farrowlune-theme-id";
export const MODE_CHANGED_EVENT = "farrowlune:mode-changed";
export const THEME_CHANGED_EVENT = "farrowlune:theme-changed";

export function isThemeId(v: unknown): v is ThemeId {
  return typeof v === "string" && THEMES.some((t) => t.id === v);
}

export function isThemeMode(v: unknown): v is ThemeMode {
  return v === "light" || v === "dark" || v === "system";
}
