// The first-run guide of the main window: shown once the settings are
// loaded, for as long as `isOnboarded` is false.

import { useEffect, useRef, useState } from "react";
import { commands } from "../ipc/bridge";
import { changeLanguage, LANGUAGES, useTranslation } from "../i18n/i18n";
import { useAppState, type AppStore } from "../main-window/appState";
import { saveAppSettings } from "../settings/appConfig";
import { ModeButtons, ThemeSelect } from "../settings-window/AppearanceControls";
import { EXTENSION_URL, openExternalLink } from "../settings-window/links";
import { importOpmlWithDialog } from "../settings-window/opml";
import { DEFAULT_ENDPOINTS, errorText, KIND_LABELS } from "../settings-window/providers/rules";
import { Dialog } from "../ui/Dialog";
import { toast } from "../ui/toast";
import { enableOnDeviceModel, QUICK_KINDS, saveQuickProvider, verifyKey, type QuickKind, type Verification } from "./aiSetup";
import { MISSIONS, recordOnboardingMission, type OnboardingMission } from "./missions";
import "../settings-window/settings.css";
import "./onboarding.css";

export const ONBOARDING_STEPS = ["welcome", "language", "appearance", "ai-select", "ai-config", "feeds", "extension", "final"] as const;
export type OnboardingStep = (typeof ONBOARDING_STEPS)[number];

function Nav({ onBack, onNext, nextLabel, skip, nextDisabled }: { onBack?(): void; onNext?(): void; nextLabel?: string; skip?(): void; nextDisabled?: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="fl-onboarding-nav">
      {onBack && (
        <button type="button" className="fl-button" onClick={onBack}>
          {t("common.back")}
        </button>
      )}
      <span className="fl-onboarding-spacer" />
      {skip && (
        <button type="button" className="fl-button" onClick={skip}>
          {t("common.skipForNow")}
        </button>
      )}
      {onNext && (
        <button type="button" className="fl-button fl-button-primary" onClick={onNext} disabled={nextDisabled}>
          {nextLabel ?? t("common.next")}
        </button>
      )}
    </div>
  );
}

function AiConfig({ kind, onDone, onBack, onSkip }: { kind: QuickKind; onDone(): void; onBack(): void; onSkip(): void }) {
  const { t } = useTranslation();
  const [key, setKey] = useState("");
  const [endpoint, setEndpoint] = useState("");
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<Verification | null>(null);
  const [model, setModel] = useState<string>("");

  const verify = async () => {
    setBusy(true);
    const r = await verifyKey(kind, key.trim(), endpoint);
    setBusy(false);
    setResult(r);
    if (r.ok) setModel(r.preselected ?? "");
  };
  const save = async () => {
    if (!result?.ok) return;
    setBusy(true);
    try {
      await saveQuickProvider(kind, key.trim(), endpoint, model, result.models);
      onDone();
    } catch (e) {
      console.error("Failed to save AI provider:", e);
      toast.error(t("settings.providers.keySaveFailed", { name: `Main ${KIND_LABELS[kind]}` }));
    } finally {
      setBusy(false);
    }
  };
  const failure = result && !result.ok ? ("key" in result.message ? t(result.message.key) : result.message.text) : null;
  return (
    <>
      <h2 id="fl-onboarding-title">{t("onboarding.aiConfig.title", { provider: KIND_LABELS[kind] })}</h2>
      <p className="fl-muted">{t("onboarding.aiConfig.description")}</p>
      <label className="fl-set-field">
        <span className="fl-set-label">{t("onboarding.aiConfig.apiKey")}</span>
        <input
          type="password"
          value={key}
          autoComplete="off"
          onChange={(e) => {
            setKey(e.target.value);
            setResult(null);
          }}
        />
      </label>
      <label className="fl-set-field">
        <span className="fl-set-label">{t("onboarding.aiConfig.endpoint")}</span>
        <input type="url" value={endpoint} placeholder={DEFAULT_ENDPOINTS[kind]} onChange={(e) => setEndpoint(e.target.value)} />
      </label>
      {failure && (
        <p className="fl-error-text" role="alert">
          {failure}
        </p>
      )}
      {result?.ok && (
        <label className="fl-set-field">
          <span className="fl-set-label">{t("onboarding.aiConfig.model")}</span>
          <select value={model} onChange={(e) => setModel(e.target.value)}>
            {result.models.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </label>
      )}
      <Nav
        onBack={onBack}
        skip={onSkip}
        onNext={result?.ok ? () => void save() : () => void verify()}
        nextLabel={busy ? t("onboarding.aiConfig.verifying") : result?.ok ? t("common.save") : t("common.verify")}
        nextDisabled={busy || !key.trim() || (result?.ok === true && !model)}
      />
    </>
  );
}

function FeedsStep({ onBack, onNext, mission }: { onBack(): void; onNext(added: number): void; mission(): void }) {
  const { t } = useTranslation();
  const [url, setUrl] = useState("");
  const [added, setAdded] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [importing, setImporting] = useState(false);
  const [imported, setImported] = useState(0);

  const add = async () => {
    const address = url.trim();
    if (!address) return;
    setBusy(true);
    setError(null);
    try {
      // As the add-feed dialog: a feed's own address is added; a page's
      // address adds the first feed the page names; neither adds nothing.
      let feedUrl: string | null = address;
      const preview = await commands.previewFeed(address).catch(() => null);
      if (!preview || preview.status === "error") {
        const found = await commands.discoverFeed(address);
        if (found.status === "error") throw new Error(found.error);
        feedUrl = found.data[0]?.url ?? null;
      }
      if (!feedUrl) {
        setError(t("onboarding.feeds.noFeedFound"));
        return;
      }
      const r = await commands.addFeed(feedUrl, false);
      if (r.status === "error") throw new Error(r.error);
      setAdded((a) => [...a, r.data.title || r.data.url]);
      setUrl("");
      mission();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <h2 id="fl-onboarding-title">{t("onboarding.feeds.title")}</h2>
      <p className="fl-muted">{t("onboarding.feeds.description")}</p>
      <form
        className="fl-onboarding-row"
        // the core judges the address (it also takes site pages), not the browser's URL check
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <input type="url" aria-label={t("onboarding.feeds.address")} placeholder="https://example.com/feed.xml" value={url} onChange={(e) => setUrl(e.target.value)} />
        <button type="submit" className="fl-button" disabled={busy || !url.trim()}>
          {t("common.add")}
        </button>
      </form>
      {error && (
        <p className="fl-error-text" role="alert">
          {error}
        </p>
      )}
      {added.length > 0 && (
        <ul className="fl-onboarding-added">
          {added.map((f, i) => (
            <li key={i}>{f}</li>
          ))}
        </ul>
      )}
      <button
        type="button"
        className="fl-link-button"
        disabled={importing}
        onClick={() =>
          void importOpmlWithDialog(setImporting).then((n) => {
            if (n > 0) {
              setImported((i) => i + n);
              mission();
            }
          })
        }
      >
        {importing ? t("settings.feeds.importing") : t("onboarding.feeds.importOpml")}
      </button>
      {imported > 0 && <p className="fl-muted">{t("onboarding.feeds.imported", { count: imported })}</p>}
      <Nav
        onBack={onBack}
        skip={added.length + imported === 0 ? () => onNext(0) : undefined}
        // an import refreshes its own feeds; the ones added here still need fetching
        onNext={added.length + imported > 0 ? () => onNext(added.length) : undefined}
      />
    </>
  );
}

export function OnboardingDialog({ store }: { store: AppStore }) {
  const { t, language } = useTranslation();
  const loaded = useAppState((s) => s.appConfigLoaded, store);
  const onboarded = useAppState((s) => s.appConfig.isOnboarded, store);
  const progress = useAppState((s) => s.appConfig.onboardingProgress, store);
  const [step, setStep] = useState<OnboardingStep>("welcome");
  const [kind, setKind] = useState<QuickKind>("openai");
  const [onDevice, setOnDevice] = useState(false);
  const [finishing, setFinishing] = useState(false);
  const askedAfm = useRef(false);

  // Restarting the guide from the settings starts it from the beginning.
  useEffect(() => {
    if (!onboarded) setStep("welcome");
  }, [onboarded]);

  useEffect(() => {
    if (step !== "ai-select" || askedAfm.current) return;
    askedAfm.current = true;
    commands.isAfmSupported().then(
      (v) => setOnDevice(v === true),
      () => setOnDevice(false),
    );
  }, [step]);

  if (!loaded || onboarded) return null;

  const mission = (m: OnboardingMission) => recordOnboardingMission(store, m);
  const go = (s: OnboardingStep) => setStep(s);
  const index = ONBOARDING_STEPS.indexOf(step);

  const chooseLanguage = (code: string) => {
    changeLanguage(code);
    store.set((s) => ({ appConfig: { ...s.appConfig, uiLanguage: code, preferredLanguage: code } }));
    saveAppSettings({ uiLanguage: code, preferredLanguage: code }).catch((e) => console.error("Failed to save language:", e));
    mission("mission_language");
  };
  // Going on from the language step keeps the language it shows as chosen
  // (the detected one, when the user took it as it was): the step is done.
  const confirmLanguage = () => {
    if (store.get().appConfig.uiLanguage !== language || !progress.includes("mission_language")) chooseLanguage(language);
    go("appearance");
  };

  const finish = async () => {
    setFinishing(true);
    try {
      await saveAppSettings({ isOnboarded: true });
    } catch (e) {
      console.error("Failed to finish onboarding:", e);
      toast.error(t("settings.toast.saveFailed"));
    }
    setFinishing(false);
    store.set((s) => ({ appConfig: { ...s.appConfig, isOnboarded: true } }));
  };

  let body;
  switch (step) {
    case "welcome":
      body = (
        <>
          <h2 id="fl-onboarding-title">{t("onboarding.welcome.title")}</h2>
          <p>{t("onboarding.welcome.description")}</p>
          <Nav onNext={() => go("language")} nextLabel={t("onboarding.welcome.start")} />
        </>
      );
      break;
    case "language":
      body = (
        <>
          <h2 id="fl-onboarding-title">{t("onboarding.language.title")}</h2>
          <p className="fl-muted">{t("onboarding.language.description")}</p>
          <div className="fl-onboarding-choices" role="radiogroup" aria-label={t("onboarding.language.title")}>
            {LANGUAGES.map((l) => (
              <button key={l.code} type="button" role="radio" aria-checked={language === l.code} className={`fl-choice ${language === l.code ? "is-active" : ""}`} onClick={() => chooseLanguage(l.code)}>
                {l.name}
              </button>
            ))}
          </div>
          <Nav onBack={() => go("welcome")} onNext={confirmLanguage} />
        </>
      );
      break;
    case "appearance":
      body = (
        <>
          <h2 id="fl-onboarding-title">{t("onboarding.appearance.title")}</h2>
          <p className="fl-muted">{t("onboarding.appearance.description")}</p>
          <div className="fl-onboarding-appearance">
            <ModeButtons />
            <ThemeSelect />
          </div>
          <Nav onBack={() => go("language")} onNext={() => go("ai-select")} />
        </>
      );
      break;
    case "ai-select":
      body = (
        <>
          <h2 id="fl-onboarding-title">{t("onboarding.aiSelect.title")}</h2>
          <p className="fl-muted">{t("onboarding.aiSelect.description")}</p>
          <div className="fl-onboarding-choices">
            {QUICK_KINDS.map((k) => (
              <button
                key={k}
                type="button"
                className="fl-choice"
                onClick={() => {
                  setKind(k);
                  go("ai-config");
                }}
              >
                {KIND_LABELS[k]}
              </button>
            ))}
          </div>
          {onDevice && (
            <button
              type="button"
              className="fl-button"
              onClick={() =>
                void enableOnDeviceModel().then(
                  () => {
                    mission("mission_ai_setup");
                    go("feeds");
                  },
                  (e) => {
                    console.error("Failed to enable the on-device model:", e);
                    toast.error(t("settings.toast.saveFailed"));
                  },
                )
              }
            >
              {t("onboarding.aiSelect.onDevice")}
            </button>
          )}
          <Nav onBack={() => go("appearance")} skip={() => go("feeds")} />
        </>
      );
      break;
    case "ai-config":
      body = (
        <AiConfig
          kind={kind}
          onBack={() => go("ai-select")}
          onSkip={() => go("feeds")}
          onDone={() => {
            mission("mission_ai_setup");
            go("feeds");
          }}
        />
      );
      break;
    case "feeds":
      body = (
        <FeedsStep
          onBack={() => go("ai-select")}
          mission={() => mission("mission_feed_added")}
          onNext={(added) => {
            // feeds added one by one were not fetched: fetch them all now
            if (added > 0)
              commands.refreshAllFeeds().then(
                (r) => r.status === "error" && console.error("Failed to refresh feeds:", r.error),
                (e) => console.error("Failed to refresh feeds:", e),
              );
            go("extension");
          }}
        />
      );
      break;
    case "extension":
      body = (
        <>
          <h2 id="fl-onboarding-title">{t("onboarding.extension.title")}</h2>
          <p className="fl-muted">{t("onboarding.extension.description")}</p>
          <button
            type="button"
            className="fl-button"
            onClick={() => void openExternalLink(EXTENSION_URL).then((ok) => ok && mission("mission_extension"))}
          >
            {t("onboarding.extension.open")}
          </button>
          <Nav onBack={() => go("feeds")} onNext={() => go("final")} />
        </>
      );
      break;
    case "final":
      body = (
        <>
          <h2 id="fl-onboarding-title">{t("onboarding.final.title")}</h2>
          <p>{t("onboarding.final.description")}</p>
          <ul className="fl-onboarding-missions">
            {MISSIONS.map((m) => (
              <li key={m} className={progress.includes(m) ? "is-done" : ""}>
                <span aria-hidden="true">{progress.includes(m) ? "✓" : "○"}</span> {t(`onboarding.missions.${m}`)}
              </li>
            ))}
          </ul>
          <Nav onBack={() => go("extension")} onNext={() => void finish()} nextDisabled={finishing} nextLabel={finishing ? t("common.completing") : t("onboarding.final.start")} />
        </>
      );
      break;
  }

  return (
    <Dialog onClose={() => {}} className="fl-onboarding" labelledBy="fl-onboarding-title">
      <div className="fl-onboarding-steps" aria-hidden="true">
        {ONBOARDING_STEPS.map((s, i) => (
          <span key={s} className={`fl-onboarding-dot ${i <= index ? "is-done" : ""}`} />
        ))}
      </div>
      <div id="fl-onboarding-step" data-step={step} className="fl-onboarding-body">
        {body}
      </div>
    </Dialog>
  );
}
