// The guided tour of the main window. It starts 500 ms after the first-run
// guide is finished (unless the tour was already completed), and again at
// once on "farrowlune:start-coach-tour" (the Help menu's replay). At most
// one tour runs: starting tears down the running one and all its timers.

import { useEffect, useLayoutEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useTranslation } from "../i18n/i18n";
import { formatShortcut } from "../keyboard/keyboard";
import { switchMode, type AppStore } from "../main-window/appState";
import { saveAppSettings } from "../settings/appConfig";
import { findTourTarget, TOUR_STEPS, type TourStep } from "./steps";
import "./tour.css";

// the keys the texts mention, in this platform's notation
const SHORTCUTS = { feedsShortcut: formatShortcut(["Mod", "2"]), paletteShortcut: formatShortcut(["Mod", "K"]) };

export const START_TOUR_EVENT = "farrowlune:start-coach-tour";
export const TOUR_START_DELAY_MS = 500;
export const MODE_SWITCH_WAIT_MS = 80;

export interface TourView {
  index: number;
  step: TourStep;
  element: HTMLElement | null;
}

export class CoachTourController {
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private view: TourView | null = null;
  private subs = new Set<() => void>();

  constructor(
    private readonly store: AppStore,
    private readonly steps: TourStep[] = TOUR_STEPS,
    private readonly find: (step: TourStep) => HTMLElement | null = (s) => (s.target ? findTourTarget(s.target) : null),
  ) {}

  current = (): TourView | null => this.view;
  subscribe = (fn: () => void) => {
    this.subs.add(fn);
    return () => {
      this.subs.delete(fn);
    };
  };
  /** Timers still pending (the tests' window into tear-down). */
  pendingTimers(): number {
    return this.timers.size;
  }

  private publish(v: TourView | null) {
    this.view = v;
    for (const s of this.subs) s();
  }

  private later(ms: number, fn: () => void) {
    const id = setTimeout(() => {
      this.timers.delete(id);
      fn();
    }, ms);
    this.timers.add(id);
  }

  /** Stops the tour, pending timers included. */
  teardown(): void {
    for (const id of this.timers) clearTimeout(id);
    this.timers.clear();
    if (this.view) this.publish(null);
  }

  start(): void {
    this.teardown();
    this.go(0, 1);
  }

  startLater(ms: number = TOUR_START_DELAY_MS): void {
    this.teardown();
    this.later(ms, () => this.go(0, 1));
  }

  next(): void {
    if (this.view) this.go(this.view.index + 1, 1);
  }

  back(): void {
    if (this.view && this.view.index > 0) this.go(this.view.index - 1, -1);
  }

  /** Ends the tour (finished or skipped): back to the library, marked completed. */
  end(): void {
    this.teardown();
    switchMode(this.store, "library");
    this.store.set((s) => ({ appConfig: { ...s.appConfig, coachTourCompleted: true } }));
    saveAppSettings({ coachTourCompleted: true }).catch((e) => console.error("Failed to save tour state:", e));
  }

  private go(index: number, dir: 1 | -1): void {
    if (index >= this.steps.length) return this.end();
    if (index < 0) return this.go(0, 1);
    const step = this.steps[index];
    if (step.mode && this.store.get().mode !== step.mode) {
      switchMode(this.store, step.mode);
      // let the other mode's views mount before looking for the target
      this.later(MODE_SWITCH_WAIT_MS, () => this.show(index, dir));
      return;
    }
    this.show(index, dir);
  }

  private show(index: number, dir: 1 | -1): void {
    const step = this.steps[index];
    const element = step.target ? this.find(step) : null;
    if (step.target && !element) return this.go(index + dir, dir);
    this.publish({ index, step, element });
  }
}

function useElementRect(el: HTMLElement | null): DOMRect | null {
  const [rect, setRect] = useState<DOMRect | null>(null);
  useLayoutEffect(() => {
    if (!el) {
      setRect(null);
      return;
    }
    const measure = () => setRect(el.getBoundingClientRect());
    measure();
    el.scrollIntoView?.({ block: "nearest" });
    window.addEventListener("resize", measure);
    return () => window.removeEventListener("resize", measure);
  }, [el]);
  return rect;
}

function TourOverlay({ controller, view }: { controller: CoachTourController; view: TourView }) {
  const { t } = useTranslation();
  const rect = useElementRect(view.element);
  const last = view.index === TOUR_STEPS.length - 1;
  const pad = 6;
  const popoverStyle = rect
    ? { top: Math.min(rect.bottom + 12, window.innerHeight - 200), left: Math.max(12, Math.min(rect.left, window.innerWidth - 340)) }
    : undefined;
  return (
    <div className="fl-tour" data-testid="coach-tour" data-step={view.step.id}>
      {rect && (
        <div
          className="fl-tour-spotlight"
          style={{ top: rect.top - pad, left: rect.left - pad, width: rect.width + pad * 2, height: rect.height + pad * 2 }}
        />
      )}
      <div
        className={`fl-tour-popover ${rect ? "" : "is-centered"}`}
        style={popoverStyle}
        role="dialog"
        aria-modal="false"
        aria-labelledby="fl-tour-title"
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            controller.end();
          }
        }}
      >
        <div className="fl-muted fl-tour-count">{t("coachTour.progress", { current: view.index + 1, total: TOUR_STEPS.length })}</div>
        <h3 id="fl-tour-title">{t(`coachTour.${view.step.id}.title`)}</h3>
        <p>{t(`coachTour.${view.step.id}.description`, SHORTCUTS)}</p>
        <div className="fl-tour-actions">
          <button type="button" className="fl-link-button" onClick={() => controller.end()}>
            {t("coachTour.skip")}
          </button>
          <span className="fl-onboarding-spacer" />
          {view.index > 0 && (
            <button type="button" className="fl-button" onClick={() => controller.back()}>
              {t("common.back")}
            </button>
          )}
          <button type="button" className="fl-button fl-button-primary" autoFocus onClick={() => controller.next()}>
            {last ? t("coachTour.done") : t("common.next")}
          </button>
        </div>
      </div>
    </div>
  );
}

export function CoachTour({ store }: { store: AppStore }) {
  const controller = useMemo(() => new CoachTourController(store), [store]);
  const view = useSyncExternalStore(controller.subscribe, controller.current, controller.current);

  useEffect(() => {
    // Only a change seen after the settings loaded counts as finishing the guide.
    let before: boolean | null = store.get().appConfigLoaded ? store.get().appConfig.isOnboarded : null;
    const off = store.subscribe(() => {
      const s = store.get();
      if (!s.appConfigLoaded) return;
      const now = s.appConfig.isOnboarded;
      if (before === false && now === true && !s.appConfig.coachTourCompleted) controller.startLater();
      if (now === false) controller.teardown();
      before = now;
    });
    const onStart = () => controller.start();
    window.addEventListener(START_TOUR_EVENT, onStart);
    return () => {
      off();
      window.removeEventListener(START_TOUR_EVENT, onStart);
      controller.teardown();
    };
  }, [store, controller]);

  return view ? <TourOverlay controller={controller} view={view} /> : null;
}
