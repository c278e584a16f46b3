// Which tab the settings window shows and what it should open there. The
// shell opens the window at /settings?tab=…&expand=…, and for a window that
// is already open rewrites the address and dispatches
// "farrowlune-settings-navigation" (src/window_state/windows.cpp).

import { useCallback, useEffect, useState } from "react";

export const SETTINGS_TABS = ["general", "providers", "library", "feeds", "connections", "advanced", "about"] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];
export const NAVIGATION_EVENT = "farrowlune-settings-navigation";

export function isSettingsTab(v: unknown): v is SettingsTab {
  return typeof v === "string" && (SETTINGS_TABS as readonly string[]).includes(v);
}

export function readAddress(search: string = window.location.search): { tab: string | null; expand: string | null } {
  const q = new URLSearchParams(search);
  return { tab: q.get("tab"), expand: q.get("expand") };
}

export interface SettingsNavigation {
  tab: SettingsTab;
  /** What the page was asked to open ("chat", "active", a provider id), or null. */
  expand: string | null;
  /** Rises on every navigation request, so that asking for the same target again acts again. */
  counter: number;
  selectTab(tab: SettingsTab): void;
}

export function useSettingsNavigation(): SettingsNavigation {
  const [state, setState] = useState(() => {
    const a = readAddress();
    return { tab: isSettingsTab(a.tab) ? a.tab : ("general" as SettingsTab), expand: a.expand, counter: 0 };
  });

  useEffect(() => {
    const apply = (tab: unknown, expand: unknown) =>
      setState((s) => ({
        tab: isSettingsTab(tab) ? tab : s.tab,
        expand: typeof expand === "string" ? expand : null,
        counter: s.counter + 1,
      }));
    const onNavigate = (e: Event) => {
      const d = (e as CustomEvent<{ tab?: unknown; expand?: unknown } | null>).detail ?? {};
      apply(d.tab, d.expand);
    };
    const onPop = () => {
      const a = readAddress();
      apply(a.tab, a.expand);
    };
    window.addEventListener(NAVIGATION_EVENT, onNavigate);
    window.addEventListener("popstate", onPop);
    return () => {
      window.removeEventListener(NAVIGATION_EVENT, onNavigate);
      window.removeEventListener("popstate", onPop);
    };
  }, []);

  // the user's own choice of a tab asks for nothing to be opened there
  const selectTab = useCallback((tab: SettingsTab) => setState((s) => ({ ...s, tab, expand: null })), []);
  return { ...state, selectTab };
}
