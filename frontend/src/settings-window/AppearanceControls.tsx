// The colour mode and theme choice, used by the General tab and the first-run
// guide. Both live in local storage (theme provider), not in the settings file.

import { useTranslation } from "../i18n/i18n";
import { useTheme } from "../theme/ThemeProvider";
import { isThemeId, THEMES, type ThemeMode } from "../theme/themes";
import { Row } from "./controls";

const MODES: ThemeMode[] = ["light", "dark", "system"];

export function ModeButtons() {
  const { t } = useTranslation();
  const { mode, setMode } = useTheme();
  return (
    <div className="fl-segmented" role="radiogroup" aria-label={t("settings.general.theme")}>
      {MODES.map((m) => (
        <button key={m} type="button" role="radio" aria-checked={mode === m} className={mode === m ? "is-active" : ""} onClick={() => setMode(m)}>
          {t(`settings.general.${m}`)}
        </button>
      ))}
    </div>
  );
}

export function ThemeSelect() {
  const { t } = useTranslation();
  const { themeId, setThemeId } = useTheme();
  return (
    <select
      aria-label={t("settings.general.colorTheme")}
      value={themeId}
      onChange={(e) => {
        if (isThemeId(e.target.value)) setThemeId(e.target.value);
      }}
    >
      {THEMES.map((th) => (
        <option key={th.id} value={th.id}>
          {th.name}
        </option>
      ))}
    </select>
  );
}

export function AppearanceRows() {
  const { t } = useTranslation();
  return (
    <>
      <Row label={t("settings.general.theme")}>
        <ModeButtons />
      </Row>
      <Row label={t("settings.general.colorTheme")}>
        <ThemeSelect />
      </Row>
    </>
  );
}
