// A chart is drawn only once its area has a size. Web views report 0 × 0
// for an area laid out while the window is hidden or still opening, so the
// area is measured again on resize, window resize, focus and visibility,
// and after those three also a little later, when layout has settled.

import { useCallback, useEffect, useRef, useState } from "react";

export interface ChartSize {
  width: number;
  height: number;
}

const LATER_MS = [100, 300];

export function useChartSize<T extends HTMLElement>(): [(el: T | null) => void, ChartSize | null] {
  const [el, setEl] = useState<T | null>(null);
  const [size, setSize] = useState<ChartSize | null>(null);
  const ref = useCallback((node: T | null) => setEl(node), []);
  const last = useRef<ChartSize | null>(null);

  useEffect(() => {
    if (!el) return;
    const measure = () => {
      const r = el.getBoundingClientRect();
      const width = Math.floor(r.width);
      const height = Math.floor(r.height);
      const next = width >= 1 && height >= 1 ? { width, height } : null;
      const prev = last.current;
      if (prev?.width === next?.width && prev?.height === next?.height) return;
      last.current = next;
      setSize(next);
    };
    const frames = new Set<number>();
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const settle = () => {
      measure();
      const raf = typeof requestAnimationFrame === "function" ? requestAnimationFrame : null;
      if (raf) {
        const a = raf(() => {
          frames.delete(a);
          measure();
          const b = raf(() => {
            frames.delete(b);
            measure();
          });
          frames.add(b);
        });
        frames.add(a);
      }
      for (const ms of LATER_MS) {
        const t = setTimeout(() => {
          timers.delete(t);
          measure();
        }, ms);
        timers.add(t);
      }
    };
    const onVisible = () => {
      if (document.visibilityState === "visible") settle();
    };
    measure();
    const ro = typeof ResizeObserver === "function" ? new ResizeObserver(() => measure()) : null;
    ro?.observe(el);
    window.addEventListener("resize", settle);
    window.addEventListener("focus", settle);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      ro?.disconnect();
      window.removeEventListener("resize", settle);
      window.removeEventListener("focus", settle);
      document.removeEventListener("visibilitychange", onVisible);
      for (const f of frames) cancelAnimationFrame(f);
      for (const t of timers) clearTimeout(t);
    };
  }, [el]);

  return [ref, size];
}
