// The rules of the provider cards and of the first-run AI set-up, kept apart
// from the views: kinds and their defaults, readiness, what a kind change
// resets, which model to pick from a listing, and how a failed key check
// reads to the user.

export type ProviderKind = "openai" | "anthropic" | "gemini" | "custom" | "foundation";
export const PROVIDER_KINDS: ProviderKind[] = ["openai", "anthropic", "gemini", "custom", "foundation"];

/** One configured provider as "llmConfig" stores it; times are Unix milliseconds. */
export type { LlmConfig, LlmProvider } from "../../ipc/types";
import type { LlmConfig, LlmProvider } from "../../ipc/types";

/** The on-device model's sidecar, served on the loopback interface. */
export const LOCAL_MODEL_ENDPOINT = "http://127.0.0.1:9999/v1";

export const DEFAULT_ENDPOINTS: Record<ProviderKind, string> = {
  openai: "https://api.openai.com/v1",
  anthropic: "https://api.anthropic.com",
  gemini: "https://generativelanguage.googleapis.com",
  custom: "",
  foundation: LOCAL_MODEL_ENDPOINT,
};

export const DEFAULT_MODELS: Partial<Record<string, string>> = {
  openai: "gpt-5.4-nano",
  anthropic: "claude-haiku-4-5-latest",
  gemini: "gemini-2.5-flash",
};

export const KIND_LABELS: Record<ProviderKind, string> = {
  openai: "OpenAI",
  anthropic: "Anthropic",
  gemini: "Google Gemini",
  custom: "Custom",
  foundation: "Apple Intelligence",
};

export const API_FORMATS = [
  { value: "openai", label: "OpenAI Compatible" },
  { value: "anthropic", label: "Anthropic Compatible" },
] as const;

export function newProviderId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  // RFC 4122 version 4 layout from Math.random where no crypto is offered.
  return "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".replace(/[xy]/g, (ch) => {
    const r = (Math.random() * 16) | 0;
    return (ch === "x" ? r : (r & 0x3) | 0x8).toString(16);
  });
}

/** What "Add Provider" adds. */
export function newProvider(now: number = Date.now()): LlmProvider {
  return {
    id: newProviderId(),
    name: "New Provider",
    type: "openai",
    apiFormat: null,
    endpoint: DEFAULT_ENDPOINTS.openai,
    apiKey: null,
    model: "",
    availableModels: null,
    modelsLastFetched: null,
    createdAt: now,
    updatedAt: now,
  };
}

/** The on-device provider that "Enable …" adds when there is none. */
export function newOnDeviceProvider(now: number = Date.now()): LlmProvider {
  return {
    id: newProviderId(),
    name: "Apple Intelligence",
    type: "foundation",
    apiFormat: null,
    endpoint: LOCAL_MODEL_ENDPOINT,
    apiKey: null,
    model: "foundation",
    availableModels: null,
    modelsLastFetched: null,
    createdAt: now,
    updatedAt: now,
  };
}

/** A kind change: the kind's endpoint (a custom card keeps its own) and a model reset. */
export function changeKind(p: LlmProvider, kind: ProviderKind, now: number = Date.now()): LlmProvider {
  const next: LlmProvider = { ...p, type: kind, updatedAt: now };
  if (kind !== "custom") next.endpoint = DEFAULT_ENDPOINTS[kind];
  if (kind === "custom") next.apiFormat = p.apiFormat ?? "openai";
  else next.apiFormat = null;
  if (kind === "foundation") {
    next.model = "foundation";
  } else {
    next.model = "";
    next.availableModels = null;
    next.modelsLastFetched = null;
  }
  return next;
}

/** The add and delete rules of the list: the first provider is active; deleting the active one activates the first left. */
export function addProvider(cfg: LlmConfig, p: LlmProvider): LlmConfig {
  const providers = [...(cfg.providers ?? []), p];
  return { providers, activeProviderId: providers.length === 1 ? p.id : cfg.activeProviderId };
}

export function removeProvider(cfg: LlmConfig, id: string): LlmConfig {
  const providers = (cfg.providers ?? []).filter((p) => p.id !== id);
  const active = cfg.activeProviderId === id ? (providers[0]?.id ?? null) : cfg.activeProviderId;
  return { providers, activeProviderId: active };
}

/** Why the card's check buttons are off: a translation key, or null when the provider is ready. */
export function readinessProblem(p: LlmProvider): string | null {
  if (p.type !== "foundation" && !p.model.trim()) return "settings.providers.readiness.modelRequired";
  if ((p.type === "openai" || p.type === "anthropic" || p.type === "gemini") && !(p.apiKey ?? "").trim())
    return "settings.providers.readiness.keyRequired";
  if (p.type === "custom") {
    const endpoint = p.endpoint.trim();
    if (!endpoint) return "settings.providers.readiness.endpointRequired";
    let url: URL;
    try {
      url = new URL(endpoint);
    } catch {
      return "settings.providers.readiness.endpointInvalid";
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") return "settings.providers.readiness.endpointScheme";
  }
  return null;
}

/**
 * What a passed check vouches for: kind, dialect, endpoint, model and key.
 * "Set as Active" checks again only when this changed since the last pass.
 */
export function checkFingerprint(p: LlmProvider): string {
  return JSON.stringify([p.type, p.apiFormat ?? null, p.endpoint, p.model, p.apiKey ?? null]);
}

/** Whether a model name stands for the kind's default (for "-latest": the stem and a date). */
export function matchesDefault(kind: string, model: string): boolean {
  const def = DEFAULT_MODELS[kind];
  if (!def) return false;
  if (model === def) return true;
  if (def.endsWith("-latest")) {
    const stem = def.slice(0, -"-latest".length);
    const rest = model.startsWith(`${stem}-`) ? model.slice(stem.length + 1) : "";
    return /^\d{8}$/.test(rest);
  }
  return false;
}

const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/**
 * The model to preselect from a listing: the kind's default when listed;
 * else the last (in text order) that matches the default; else the first.
 */
export function pickModel(kind: string, models: readonly string[], compare: (a: string, b: string) => number = byText): string | null {
  if (models.length === 0) return null;
  const sorted = [...models].sort(compare);
  const def = DEFAULT_MODELS[kind];
  if (def && sorted.includes(def)) return def;
  for (let i = sorted.length - 1; i >= 0; i--) if (matchesDefault(kind, sorted[i])) return sorted[i];
  return sorted[0];
}

/** The model field's list: sorted case-insensitively, filtered by the typed text unless it names a model, defaults first. */
export function modelChoices(kind: string, models: readonly string[] | null, typed: string): { recommended: string[]; others: string[] } {
  const list = [...(models ?? [])].sort((a, b) => a.toLowerCase().localeCompare(b.toLowerCase()));
  const q = typed.trim().toLowerCase();
  const filtered = q && !list.includes(typed) ? list.filter((m) => m.toLowerCase().includes(q)) : list;
  return {
    recommended: filtered.filter((m) => matchesDefault(kind, m)),
    others: filtered.filter((m) => !matchesDefault(kind, m)),
  };
}

/** A first-run key check's failure in the user's words: a translation key, or the text itself. */
export function verificationMessage(error: string): { key: string } | { text: string } {
  const e = error.toLowerCase();
  const has = (...words: string[]) => words.some((w) => e.includes(w));
  if (has("401", "unauthorized") || (e.includes("invalid") && e.includes("key"))) return { key: "onboarding.ai.errors.invalidKey" };
  if (has("403", "forbidden", "permission")) return { key: "onboarding.ai.errors.permission" };
  if (has("429", "rate limit", "too many")) return { key: "onboarding.ai.errors.rateLimited" };
  if (has("network", "fetch", "econnrefused", "timeout")) return { key: "onboarding.ai.errors.network" };
  if (has("500", "502", "503", "internal server")) return { key: "onboarding.ai.errors.server" };
  if (error.length > 120) return { key: "onboarding.ai.errors.generic" };
  return { text: error };
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && "message" in e && typeof (e as { message: unknown }).message === "string") return (e as { message: string }).message;
  return JSON.stringify(e);
}
