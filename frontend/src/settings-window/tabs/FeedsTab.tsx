import { useCallback, useEffect, useState } from "react";
import { safeListen } from "../../ipc/bridge";
import { useTranslation } from "../../i18n/i18n";
import { loadAppSettings, saveAppSettings } from "../../settings/appConfig";
import { loadUiSettings, persistUiSetting } from "../../settings/uiConfig";
import { notice } from "../notice";
import {
  AUTO_REFRESH_ENABLED_KEY,
  AUTO_REFRESH_INTERVAL_KEY,
  INTERVAL_CHOICES,
  intervalChoice,
  readAutoRefreshSettings,
  setAutoRefreshEnabled,
  setAutoRefreshInterval,
} from "../../feeds/autoRefresh";
import { Row, Section, Spinner, SwitchRow } from "../controls";
import { exportOpmlWithDialog, importOpmlWithDialog } from "../opml";

const INTERVAL_KEYS: Record<number, string> = {
  900000: "settings.feeds.interval15m",
  1800000: "settings.feeds.interval30m",
  3600000: "settings.feeds.interval1h",
  7200000: "settings.feeds.interval2h",
};

/** "Show Unread Only" as the feed list applies it: an unset key counts as on there. */
async function readUnreadOnly(): Promise<boolean> {
  return (await loadUiSettings()).isUnreadOnly !== false;
}

export function FeedsTab() {
  const { t } = useTranslation();
  const [unreadOnly, setUnreadOnly] = useState(true);
  const [scrollMark, setScrollMark] = useState(true);
  const [autoOn, setAutoOn] = useState(() => readAutoRefreshSettings().enabled);
  const [interval, setIntervalMs] = useState(() => intervalChoice(readAutoRefreshSettings().intervalMs));
  const [exporting, setExporting] = useState(false);
  const [importing, setImporting] = useState(false);

  // These two follow every change, the window's own included.
  const readBehavior = useCallback(async () => {
    const [u, app] = await Promise.all([readUnreadOnly(), loadAppSettings()]);
    setUnreadOnly(u);
    setScrollMark(app.enableScrollMarkAsRead !== false);
  }, []);
  useEffect(() => {
    void readBehavior();
    return safeListen("config-changed", () => void readBehavior());
  }, [readBehavior]);
  // The main window's sidebar switch changes the same choice.
  useEffect(() => {
    const onStorage = (e: StorageEvent) => {
      if (e.key === AUTO_REFRESH_ENABLED_KEY) setAutoOn(readAutoRefreshSettings().enabled);
      if (e.key === AUTO_REFRESH_INTERVAL_KEY) setIntervalMs(intervalChoice(readAutoRefreshSettings().intervalMs));
    };
    window.addEventListener("storage", onStorage);
    return () => window.removeEventListener("storage", onStorage);
  }, []);

  return (
    <>
      <Section title={t("settings.feeds.behavior")}>
        <SwitchRow
          label={t("settings.feeds.unreadOnly")}
          description={t("settings.feeds.unreadOnlyDescription")}
          checked={unreadOnly}
          onChange={(v) => {
            setUnreadOnly(v);
            persistUiSetting("isUnreadOnly", v);
          }}
        />
        <SwitchRow
          label={t("settings.feeds.markReadOnScroll")}
          checked={scrollMark}
          onChange={(v) => {
            setScrollMark(v);
            saveAppSettings({ enableScrollMarkAsRead: v }).catch(() => {
              setScrollMark(!v);
              notice.error(t("settings.toast.saveFailed"));
            });
          }}
        />
      </Section>
      <Section title={t("settings.feeds.autoRefresh")}>
        <SwitchRow
          label={t("settings.feeds.enableAutoRefresh")}
          checked={autoOn}
          onChange={(v) => {
            setAutoOn(v);
            setAutoRefreshEnabled(v);
          }}
        />
        <Row label={t("settings.feeds.interval")} description={autoOn ? t("settings.feeds.intervalHintOn") : t("settings.feeds.intervalHintOff")}>
          <select
            aria-label={t("settings.feeds.interval")}
            value={interval}
            disabled={!autoOn}
            onChange={(e) => {
              const ms = Number(e.target.value);
              setIntervalMs(ms);
              setAutoRefreshInterval(ms);
            }}
          >
            {INTERVAL_CHOICES.map(({ ms }) => (
              <option key={ms} value={ms}>
                {t(INTERVAL_KEYS[ms])}
              </option>
            ))}
          </select>
        </Row>
      </Section>
      <Section title={t("settings.feeds.dataManagement")}>
        <Row label={t("settings.feeds.opml")} description={t("settings.feeds.opmlDescription")}>
          <div className="fl-button-row">
            <button type="button" className="fl-button" disabled={exporting} onClick={() => void exportOpmlWithDialog(setExporting)}>
              {exporting && <Spinner />}
              {exporting ? t("settings.feeds.exporting") : t("settings.feeds.exportOpml")}
            </button>
            <button type="button" className="fl-button" disabled={importing} onClick={() => void importOpmlWithDialog(setImporting)}>
              {importing && <Spinner />}
              {importing ? t("settings.feeds.importing") : t("settings.feeds.importOpml")}
            </button>
          </div>
        </Row>
      </Section>
    </>
  );
}
