// Client-side routing on the History API: one bundle, the window's path
// picks the view.

import { useSyncExternalStore } from "react";

const subs = new Set<() => void>();

function subscribe(fn: () => void) {
  subs.add(fn);
  window.addEventListener("popstate", fn);
  return () => {
    subs.delete(fn);
    window.removeEventListener("popstate", fn);
  };
}

export function usePath(): string {
  return useSyncExternalStore(subscribe, () => window.location.pathname + window.location.search);
}

export function navigate(to: string, opts: { replace?: boolean } = {}): void {
  if (opts.replace) window.history.replaceState(null, "", to);
  else window.history.pushState(null, "", to);
  for (const s of subs) s();
}

export type RouteName = "main" | "settings" | "logs" | "statistics" | "unknown";

export function matchRoute(pathname: string): RouteName {
  const p = pathname.split("?")[0].replace(/\/+$/, "") || "/";
  if (p === "/" || p === "/index.html") return "main";
  if (p === "/settings" || p.startsWith("/settings/")) return "settings";
  if (p === "/logs") return "logs";
  if (p === "/statistics") return "statistics";
  return "unknown";
}
