// The settings window: seven tabs in three groups. Every tab is built when
// the window opens (so that each one's loading starts at once) and only the
// active one is shown.

import type { ReactNode } from "react";
import { useTranslation } from "../i18n/i18n";
import { ThemeProvider } from "../theme/ThemeProvider";
import { Icon } from "../ui/Icon";
import { Toaster } from "../ui/Toaster";
import { SETTINGS_TABS, useSettingsNavigation, type SettingsTab } from "./navigation";
import { SettingsRecordsProvider } from "./records";
import { AboutTab } from "./tabs/AboutTab";
import { AdvancedTab } from "./tabs/AdvancedTab";
import { ConnectionsTab } from "./tabs/ConnectionsTab";
import { FeedsTab } from "./tabs/FeedsTab";
import { GeneralTab } from "./tabs/GeneralTab";
import { LibraryTab } from "./tabs/LibraryTab";
import { ProvidersTab } from "./tabs/ProvidersTab";
import "./settings.css";

const GROUPS: SettingsTab[][] = [
  ["general", "providers"],
  ["library", "feeds"],
  ["connections", "advanced", "about"],
];

const ICONS: Record<SettingsTab, string> = {
  general: "settings",
  providers: "bot",
  library: "library",
  feeds: "rss",
  connections: "plug",
  advanced: "sliders-horizontal",
  about: "info",
};

export function SettingsPages() {
  const { t } = useTranslation();
  const nav = useSettingsNavigation();
  const pages: Record<SettingsTab, ReactNode> = {
    general: <GeneralTab />,
    providers: <ProvidersTab expand={nav.tab === "providers" ? nav.expand : null} counter={nav.counter} />,
    library: <LibraryTab active={nav.tab === "library"} expand={nav.expand} counter={nav.counter} />,
    feeds: <FeedsTab />,
    connections: <ConnectionsTab />,
    advanced: <AdvancedTab />,
    about: <AboutTab />,
  };
  return (
    <div className="fl-settings-window fl-bg">
      <nav className="fl-settings-nav" aria-label={t("settings.title")}>
        {GROUPS.map((group, i) => (
          <div key={i} className="fl-settings-nav-group">
            {group.map((tab) => (
              <button
                key={tab}
                type="button"
                className={`fl-nav-item ${nav.tab === tab ? "is-active" : ""}`}
                aria-current={nav.tab === tab ? "page" : undefined}
                onClick={() => nav.selectTab(tab)}
              >
                <Icon name={ICONS[tab]} size={16} /> {t(`settings.nav.${tab}`)}
              </button>
            ))}
          </div>
        ))}
      </nav>
      <main className="fl-settings-main">
        {SETTINGS_TABS.map((tab) => (
          <div key={tab} className="fl-settings-page" data-tab={tab} hidden={nav.tab !== tab}>
            <h1 className="fl-settings-page-title">{t(`settings.nav.${tab}`)}</h1>
            {pages[tab]}
          </div>
        ))}
      </main>
    </div>
  );
}

export default function SettingsWindow() {
  return (
    <ThemeProvider>
      <SettingsRecordsProvider>
        <SettingsPages />
      </SettingsRecordsProvider>
      <Toaster />
    </ThemeProvider>
  );
}
