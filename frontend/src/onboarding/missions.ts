// The first-run guide's missions: each one enters `onboardingProgress` once,
// and only while the guide is not finished. The library's star, archive and
// Read Later actions report theirs through `useOnboardingMission`.

import { useCallback } from "react";
import { useAppStore, type AppStore } from "../main-window/appState";
import { saveAppSettings } from "../settings/appConfig";

export const MISSIONS = [
  "mission_language",
  "mission_ai_setup",
  "mission_extension",
  "mission_feed_added",
  "mission_clip_starred",
  "mission_clip_archived",
  "mission_read_later",
] as const;
export type OnboardingMission = (typeof MISSIONS)[number];

/** Records a mission in the main window's settings; true when it was new. */
export function recordOnboardingMission(store: AppStore, mission: OnboardingMission): boolean {
  const cfg = store.get().appConfig;
  if (!store.get().appConfigLoaded || cfg.isOnboarded) return false;
  const done = Array.isArray(cfg.onboardingProgress) ? cfg.onboardingProgress : [];
  if (done.includes(mission)) return false;
  const onboardingProgress = [...done, mission];
  store.set((s) => ({ appConfig: { ...s.appConfig, onboardingProgress } }));
  saveAppSettings({ onboardingProgress }).catch((e) => console.error("Failed to save onboarding progress:", e));
  return true;
}

/** For views: a function that records a mission while the guide runs, and does nothing after. */
export function useOnboardingMission(): (mission: OnboardingMission) => void {
  const store = useAppStore();
  return useCallback((mission: OnboardingMission) => void recordOnboardingMission(store, mission), [store]);
}
