// The guided tour's steps and the stable attributes that mark what each one
// points at. Views put `tourTarget(...)` on those elements; a step whose
// element is not on the page is skipped.

import type { AppMode } from "../main-window/appState";

export const TOUR_ATTRIBUTE = "data-tour-target";

export const TOUR_TARGETS = {
  libraryNav: "library-nav",
  libraryFilters: "library-filters",
  viewMode: "view-mode",
  feedsNav: "feeds-nav",
  refreshAll: "refresh-all",
  readLater: "read-later",
  settingsNav: "settings-nav",
} as const;
export type TourTarget = (typeof TOUR_TARGETS)[keyof typeof TOUR_TARGETS];

/** Spread on an element to make it a tour target: `<button {...tourTarget("feeds-nav")}>`. */
export function tourTarget(target: TourTarget): Record<typeof TOUR_ATTRIBUTE, TourTarget> {
  return { [TOUR_ATTRIBUTE]: target } as Record<typeof TOUR_ATTRIBUTE, TourTarget>;
}

export interface TourStep {
  /** Text keys under coachTour.<id>. */
  id: string;
  /** Null: the step is about the keyboard and stands in the middle of the window. */
  target: TourTarget | null;
  /** The mode the step needs on screen, or null for either. */
  mode: AppMode | null;
}

export const TOUR_STEPS: TourStep[] = [
  { id: "libraryNav", target: TOUR_TARGETS.libraryNav, mode: "library" },
  { id: "libraryFilters", target: TOUR_TARGETS.libraryFilters, mode: "library" },
  { id: "viewMode", target: TOUR_TARGETS.viewMode, mode: "library" },
  { id: "feedsNav", target: TOUR_TARGETS.feedsNav, mode: "feeds" },
  { id: "refreshAll", target: TOUR_TARGETS.refreshAll, mode: "feeds" },
  { id: "readLater", target: TOUR_TARGETS.readLater, mode: "library" },
  { id: "settings", target: TOUR_TARGETS.settingsNav, mode: null },
  { id: "shortcuts", target: null, mode: null },
];

export function findTourTarget(target: TourTarget, root: ParentNode = document): HTMLElement | null {
  for (const el of root.querySelectorAll<HTMLElement>(`[${TOUR_ATTRIBUTE}]`)) {
    if (el.getAttribute(TOUR_ATTRIBUTE) === target) return el;
  }
  return null;
}
