export type Platform = "macos" | "windows" | "linux" | "unknown";

export function detectPlatform(userAgent = navigator.userAgent, platform = navigator.platform ?? ""): Platform {
  const ua = userAgent.toLowerCase();
  const pf = platform.toLowerCase();
  if (ua.includes("mac") || pf.includes("mac")) return "macos";
  if (ua.includes("win") || pf.includes("win")) return "windows";
  if (ua.includes("linux") || pf.includes("linux")) return "linux";
  return "unknown";
}

let cached: Platform | null = null;
export function platform(): Platform {
  if (!cached) cached = detectPlatform();
  return cached;
}

export function applyPlatformClasses(p: Platform = platform()): void {
  if (p !== "macos" && p !== "windows") return;
  document.documentElement.classList.add(`os-${p}`);
  document.body.classList.add(`os-${p}`);
}
