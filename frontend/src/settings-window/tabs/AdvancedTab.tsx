import { useCallback, useEffect, useState } from "react";
import { commands } from "../../ipc/bridge";
import { useTranslation } from "../../i18n/i18n";
import { deleteMachineOverride, getMachineOverrides, saveBrowserConfig, type MachineOverride } from "../../settings/appConfig";
import { notice } from "../notice";
import { Icon } from "../../ui/Icon";
import { Row, Section, SliderRow, SwitchRow } from "../controls";
import { ConfirmDialog } from "../../ui/Dialog";
import { switchValue, useSettingsRecords } from "../records";

interface Browser {
  id: string;
  name: string;
  supportsProfiles: boolean;
}

interface Profile {
  id: string;
  name: string;
}

async function installedBrowsers(): Promise<Browser[]> {
  const list = await commands.getInstalledBrowsers();
  return Array.isArray(list) ? (list as unknown as Browser[]) : [];
}

/** The slider shows whole percent; the record keeps a fraction (80 % when unset). */
export function thresholdPercent(stored: unknown): number {
  return typeof stored === "number" && Number.isFinite(stored) ? Math.round(stored * 100) : 80;
}

function BrowserSection() {
  const { t } = useTranslation();
  const { app, update } = useSettingsRecords();
  const [browsers, setBrowsers] = useState<Browser[] | null>(null);
  const [profiles, setProfiles] = useState<Profile[]>([]);
  const [machineId, setMachineId] = useState<string | null>(null);
  const [overrides, setOverrides] = useState<Record<string, MachineOverride>>({});

  const loadBrowsers = useCallback(async () => {
    try {
      setBrowsers(await installedBrowsers());
      return true;
    } catch (e) {
      console.error("Failed to load browsers:", e);
      setBrowsers([]);
      return false;
    }
  }, []);
  const loadOverrides = useCallback(async () => setOverrides(await getMachineOverrides()), []);

  useEffect(() => {
    void loadBrowsers();
    commands.getMachineId().then(setMachineId, (e) => console.error("Failed to get machine id:", e));
    void loadOverrides();
  }, [loadBrowsers, loadOverrides]);

  const selection = app?.browserSelection || "default";
  const selected = browsers?.find((b) => b.id === selection) ?? null;
  useEffect(() => {
    if (!selected?.supportsProfiles) {
      setProfiles([]);
      return;
    }
    let live = true;
    commands.getBrowserProfiles(selected.id).then(
      (list) => live && setProfiles(Array.isArray(list) ? (list as unknown as Profile[]) : []),
      () => live && setProfiles([]),
    );
    return () => {
      live = false;
    };
  }, [selected?.id, selected?.supportsProfiles]);

  const choose = async (id: string) => {
    await update({ browserSelection: id, browserProfile: null });
    await saveBrowserConfig(id, null).catch(() => {});
    void loadOverrides();
  };
  const chooseProfile = async (profile: string) => {
    await update({ browserProfile: profile });
    await saveBrowserConfig(selection, profile).catch(() => {});
    void loadOverrides();
  };
  const remove = async (id: string) => {
    try {
      await deleteMachineOverride(id);
      notice.success(t("settings.browser.removed", { name: id }));
    } catch {
      notice.error(t("settings.browser.removeFailed"));
    }
    void loadOverrides();
  };

  const others = Object.entries(overrides).filter(([id]) => id !== machineId);
  return (
    <Section title={t("settings.browser.title")}>
      {others.length > 0 && machineId && <p className="fl-muted">{t("settings.browser.thisComputer", { name: machineId })}</p>}
      <Row label={t("settings.browser.defaultBrowser")} description={t("settings.browser.defaultBrowserDescription")}>
        <div className="fl-button-row">
          <select
            aria-label={t("settings.browser.defaultBrowser")}
            disabled={browsers === null}
            value={browsers === null ? "" : selection}
            onChange={(e) => void choose(e.target.value)}
          >
            {browsers === null ? (
              <option value="">{t("common.loading")}</option>
            ) : (
              <>
                <option value="default">{t("settings.browser.systemDefault")}</option>
                {browsers.map((b) => (
                  <option key={b.id} value={b.id}>
                    {b.name}
                  </option>
                ))}
              </>
            )}
          </select>
          <button
            type="button"
            className="fl-icon-button"
            aria-label={t("settings.browser.refresh")}
            title={t("settings.browser.refresh")}
            onClick={() =>
              void loadBrowsers().then((ok) => (ok ? notice.success(t("settings.browser.refreshed")) : notice.error(t("settings.browser.refreshFailed"))))
            }
          >
            <Icon name="refresh-cw" size={14} />
          </button>
        </div>
      </Row>
      {selected && selected.supportsProfiles && profiles.length > 0 && (
        <Row label={t("settings.browser.profile")} description={t("settings.browser.profileDescription", { name: selected.name })}>
          <select aria-label={t("settings.browser.profile")} value={app?.browserProfile ?? ""} onChange={(e) => void chooseProfile(e.target.value)}>
            <option value="" disabled>
              —
            </option>
            {profiles.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </Row>
      )}
      {selected && !selected.supportsProfiles && <p className="fl-muted">{t("settings.browser.noProfiles", { name: selected.name })}</p>}
      {others.length > 0 && (
        <div className="fl-other-devices">
          <h4>{t("settings.browser.otherDevices")}</h4>
          <ul>
            {others.map(([id, o]) => (
              <li key={id}>
                <span>{id}</span>
                <span className="fl-muted">
                  {o?.browserSelection || "default"}
                  {o?.browserProfile ? ` / ${o.browserProfile}` : ""}
                </span>
                <button type="button" className="fl-icon-button" title={`${t("settings.browser.remove")} ${id}`} aria-label={`${t("settings.browser.remove")} ${id}`} onClick={() => void remove(id)}>
                  <Icon name="x" size={14} />
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
    </Section>
  );
}

export function AdvancedTab() {
  const { t } = useTranslation();
  const { app, update } = useSettingsRecords();
  const [clearing, setClearing] = useState(false);
  const [dialog, setDialog] = useState<"onboarding" | "articles" | null>(null);
  const threshold = thresholdPercent(app?.semanticSearchThreshold);

  const clearAiCache = async () => {
    setClearing(true);
    try {
      const r = await commands.clearAiCache();
      if (r.status === "error") throw new Error(r.error);
      notice.success(t("settings.advanced.aiCacheCleared", { count: r.data }));
    } catch (e) {
      console.error("Failed to clear AI cache:", e);
      notice.error(t("settings.advanced.aiCacheFailed"));
    } finally {
      setClearing(false);
    }
  };

  const clearArticles = async () => {
    setDialog(null);
    try {
      const r = await commands.clearAllFeedItems();
      if (r.status === "error") throw new Error(r.error);
      notice.success(t("settings.advanced.articlesCleared"));
    } catch (e) {
      console.error("Failed to delete data:", e);
      notice.error(t("settings.advanced.deleteFailed"));
    }
  };

  return (
    <>
      <BrowserSection />
      <Section title={t("settings.advanced.articleLists.title")}>
        <SwitchRow
          label={t("settings.advanced.articleLists.thumbnails")}
          description={t("settings.advanced.articleLists.thumbnailsDescription")}
          checked={switchValue(app, "showArticleThumbnails")}
          onChange={(v) => void update({ showArticleThumbnails: v })}
        />
      </Section>
      <Section title={t("settings.advanced.aiCache")}>
        <Row label={t("settings.advanced.clearAiCache")} description={t("settings.advanced.clearAiCacheDescription")}>
          <button type="button" className="fl-button" disabled={clearing} onClick={() => void clearAiCache()}>
            {clearing ? t("settings.advanced.clearing") : t("settings.advanced.clearCache")}
          </button>
        </Row>
      </Section>
      <Section title={t("settings.advanced.search")}>
        <SliderRow
          label={t("settings.advanced.threshold")}
          min={50}
          max={100}
          step={1}
          value={threshold}
          display={`${threshold}%`}
          onChange={(v) => void update({ semanticSearchThreshold: v / 100 })}
        />
      </Section>
      <Section title={t("settings.advanced.appSettings")}>
        <Row label={t("settings.advanced.restartOnboarding")}>
          <button type="button" className="fl-button" onClick={() => setDialog("onboarding")}>
            {t("settings.advanced.startGuide")}
          </button>
        </Row>
        <Row label={t("settings.advanced.clearArticles")}>
          <button type="button" className="fl-button fl-button-danger" onClick={() => setDialog("articles")}>
            {t("settings.advanced.clearArticles")}
          </button>
        </Row>
      </Section>
      {dialog === "onboarding" && (
        <ConfirmDialog
          title={t("settings.advanced.restartOnboarding")}
          confirmLabel={t("settings.advanced.startGuide")}
          onClose={() => setDialog(null)}
          onConfirm={() => {
            setDialog(null);
            // un-finishing the guide also brings the tour back after it
            void update({ isOnboarded: false, onboardingProgress: [], coachTourCompleted: false }).then(() =>
              notice.success(t("settings.advanced.onboardingReady")),
            );
          }}
        >
          <p>{t("settings.advanced.restartOnboardingDescription")}</p>
        </ConfirmDialog>
      )}
      {dialog === "articles" && (
        <ConfirmDialog
          title={t("settings.advanced.clearArticlesTitle")}
          confirmLabel={t("settings.advanced.clearArticles")}
          danger
          onClose={() => setDialog(null)}
          onConfirm={() => void clearArticles()}
        >
          <p>{t("settings.advanced.clearArticlesLine1")}</p>
          <p>{t("settings.advanced.clearArticlesLine2")}</p>
          <p>{t("settings.advanced.clearArticlesLine3")}</p>
        </ConfirmDialog>
      )}
    </>
  );
}
