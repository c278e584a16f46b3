import { useEffect, useState } from "react";
import type { LicensedComponent } from "virtual:farrowlune-licenses";
import { useTranslation } from "../../i18n/i18n";
import { Dialog } from "../../ui/Dialog";
import { Icon } from "../../ui/Icon";
import { Section, Spinner } from "../controls";
import { FEEDBACK_URL, openExternalLink, TERMS_URL } from "../links";

/** The component list ships in a chunk of its own, fetched the first time it is asked for. */
let licenses: Promise<LicensedComponent[]> | null = null;
export function loadLicenses(): Promise<LicensedComponent[]> {
  licenses ??= import("virtual:farrowlune-licenses").then((m) => m.default);
  return licenses;
}

function LicensesDialog({ onClose }: { onClose(): void }) {
  const { t } = useTranslation();
  const [list, setList] = useState<LicensedComponent[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [open, setOpen] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    loadLicenses().then(
      (l) => live && setList(l),
      (e) => {
        console.error("Failed to load licenses:", e);
        if (live) setFailed(true);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return (
    <Dialog title={t("settings.about.licenses")} onClose={onClose} className="fl-licenses">
      {failed && <p className="fl-error-text">{t("settings.about.licensesFailed")}</p>}
      {!failed && list === null && <Spinner />}
      {list && (
        <ul className="fl-license-list">
          {list.map((c) => {
            const key = `${c.source}:${c.name}`;
            return (
              <li key={key}>
                <button type="button" className="fl-license-head" aria-expanded={open === key} onClick={() => setOpen(open === key ? null : key)}>
                  <strong>{c.name}</strong> <span className="fl-muted">{c.version}</span> <span className="fl-badge">{c.license}</span>
                </button>
                {open === key && <pre className="fl-license-text">{c.text}</pre>}
              </li>
            );
          })}
        </ul>
      )}
    </Dialog>
  );
}

function LinkRow({ label, description, onClick }: { label: string; description: string; onClick(): void }) {
  return (
    <button type="button" className="fl-set-row fl-link-row" onClick={onClick}>
      <span className="fl-set-row-text">
        <span className="fl-set-row-label">{label}</span>
        <span className="fl-set-row-description">{description}</span>
      </span>
      <Icon name="chevron-right" size={16} />
    </button>
  );
}

export function AboutTab() {
  const { t } = useTranslation();
  const [iconFailed, setIconFailed] = useState(false);
  const [showLicenses, setShowLicenses] = useState(false);
  return (
    <>
      <div className="fl-about-head">
        <div className="fl-about-icon" aria-hidden="true">
          <span className="fl-about-initial">F</span>
          {!iconFailed && <img src="/app-icon.svg" alt="" onError={() => setIconFailed(true)} />}
        </div>
        <h2>Farrowlune</h2>
        <p className="fl-muted">v{__FARROWLUNE_VERSION__}</p>
      </div>
      <Section title={t("settings.about.support")}>
        <LinkRow label={t("settings.about.feedback")} description={t("settings.about.feedbackDescription")} onClick={() => void openExternalLink(FEEDBACK_URL)} />
      </Section>
      <Section title={t("settings.about.legal")}>
        <LinkRow label={t("settings.about.licenses")} description={t("settings.about.licensesDescription")} onClick={() => setShowLicenses(true)} />
        <LinkRow label={t("settings.about.terms")} description={t("settings.about.termsDescription")} onClick={() => void openExternalLink(TERMS_URL)} />
      </Section>
      {showLicenses && <LicensesDialog onClose={() => setShowLicenses(false)} />}
    </>
  );
}
