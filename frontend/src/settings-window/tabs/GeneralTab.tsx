import { changeLanguage, LANGUAGES, useTranslation } from "../../i18n/i18n";
import { UpdateDialog, useUpdates } from "../../main-window/Updates";
import { AppearanceRows } from "../AppearanceControls";
import { Row, Section, SwitchRow } from "../controls";
import { switchValue, useSettingsRecords } from "../records";

export function GeneralTab() {
  const { t, language } = useTranslation();
  const { app, update } = useSettingsRecords();
  const updates = useUpdates({ silentOnStart: false });
  return (
    <>
      <Section title={t("settings.general.updates")}>
        <Row label={t("settings.general.applicationUpdate")} description={updates.version ? `v${updates.version}` : undefined}>
          <button type="button" className="fl-button" onClick={() => void updates.checkNow()} disabled={updates.checking}>
            {updates.checking ? t("settings.general.checking") : t("settings.general.checkForUpdates")}
          </button>
        </Row>
        <SwitchRow
          label={t("settings.general.checkOnStartup")}
          checked={switchValue(app, "checkUpdatesOnStartup")}
          onChange={(v) => void update({ checkUpdatesOnStartup: v })}
        />
      </Section>
      <Section title={t("settings.general.appSettings")}>
        <Row label={t("settings.general.language")}>
          <select
            aria-label={t("settings.general.language")}
            value={app?.uiLanguage || language}
            onChange={(e) => {
              changeLanguage(e.target.value);
              void update({ uiLanguage: e.target.value });
            }}
          >
            {LANGUAGES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.name}
              </option>
            ))}
          </select>
        </Row>
        <AppearanceRows />
        <SwitchRow
          label={t("settings.general.trayIcon")}
          description={t("settings.general.trayIconDescription")}
          checked={switchValue(app, "trayIconVisible")}
          onChange={(v) => void update({ trayIconVisible: v })}
        />
      </Section>
      <Section title={t("settings.general.notifications")}>
        <SwitchRow
          label={t("settings.general.notifyClip")}
          checked={switchValue(app, "notifyOnClipAdded")}
          onChange={(v) => void update({ notifyOnClipAdded: v })}
        />
        <SwitchRow
          label={t("settings.general.notifyFeed")}
          checked={switchValue(app, "notifyOnFeedRefreshed")}
          onChange={(v) => void update({ notifyOnFeedRefreshed: v })}
        />
      </Section>
      {updates.available && <UpdateDialog update={updates.available} onClose={updates.dismiss} />}
    </>
  );
}
