// The settings window's frame: appearance and language, the parts this
// frame owns. The full settings sections mount here.

import { useEffect, useState } from "react";
import { safeListen, windowLabel } from "../ipc/bridge";
import { changeLanguage, LANGUAGES, useTranslation } from "../i18n/i18n";
import { loadAppSettings, saveAppSettings } from "../settings/appConfig";
import { THEMES, type ThemeMode } from "../theme/themes";
import { ThemeProvider, useTheme } from "../theme/ThemeProvider";
import { toast } from "../ui/toast";
import { Toaster } from "../ui/Toaster";

function Appearance() {
  const { t } = useTranslation();
  const { mode, setMode, themeId, setThemeId } = useTheme();
  return (
    <section className="fl-settings-section">
      <h2>{t("settings.appearance.title")}</h2>
      <div className="fl-field">
        <span>{t("settings.appearance.mode")}</span>
        <div className="fl-segmented" role="radiogroup" aria-label={t("settings.appearance.mode")}>
          {(["light", "dark", "system"] as ThemeMode[]).map((m) => (
            <button key={m} type="button" role="radio" aria-checked={mode === m} className={mode === m ? "is-active" : ""} onClick={() => setMode(m)}>
              {t(`settings.appearance.${m}`)}
            </button>
          ))}
        </div>
      </div>
      <label className="fl-field">
        <span>{t("settings.appearance.theme")}</span>
        <select value={themeId} onChange={(e) => setThemeId(e.target.value as (typeof THEMES)[number]["id"])}>
          {THEMES.map((th) => (
            <option key={th.id} value={th.id}>
              {th.name}
            </option>
          ))}
        </select>
      </label>
    </section>
  );
}

function Language() {
  const { t, language } = useTranslation();
  const [value, setValue] = useState<string>(language);
  useEffect(() => {
    const load = () =>
      loadAppSettings().then((cfg) => {
        if (cfg.uiLanguage) {
          setValue(cfg.uiLanguage);
          changeLanguage(cfg.uiLanguage);
        }
      });
    void load();
    return safeListen<{ windowLabel?: string }>("config-changed", (p) => {
      if (p?.windowLabel !== windowLabel()) void load();
    });
  }, []);
  return (
    <section className="fl-settings-section">
      <label className="fl-field">
        <span>{t("settings.general.language")}</span>
        <select
          value={value}
          onChange={(e) => {
            const lang = e.target.value;
            setValue(lang);
            changeLanguage(lang);
            saveAppSettings({ uiLanguage: lang }).catch((err) => toast.error(`Failed to save settings: ${String(err)}`));
          }}
        >
          {LANGUAGES.map((l) => (
            <option key={l.code} value={l.code}>
              {l.name}
            </option>
          ))}
        </select>
      </label>
    </section>
  );
}

export default function SettingsWindow() {
  return (
    <ThemeProvider>
      <div className="fl-settings fl-bg">
        <Appearance />
        <Language />
      </div>
      <Toaster />
    </ThemeProvider>
  );
}
