// The first-run AI set-up: a typed key is checked by listing the provider's
// models with a temporary record, and the provider that passes is stored
// and made active.

import { commands } from "../ipc/bridge";
import { loadLlmConfig, saveLlmConfig } from "../settings-window/providers/llmConfig";
import {
  addProvider,
  DEFAULT_ENDPOINTS,
  DEFAULT_MODELS,
  errorText,
  KIND_LABELS,
  newOnDeviceProvider,
  newProviderId,
  pickModel,
  verificationMessage,
  type LlmProvider,
  type ProviderKind,
} from "../settings-window/providers/rules";

export type QuickKind = "openai" | "anthropic" | "gemini";
export const QUICK_KINDS: QuickKind[] = ["openai", "anthropic", "gemini"];

export type Verification =
  | { ok: true; models: string[]; preselected: string | null }
  | { ok: false; message: { key: string } | { text: string } };

const byLocale = (a: string, b: string) => a.localeCompare(b);

export function temporaryProvider(kind: QuickKind, key: string, endpoint: string, now: number = Date.now()): LlmProvider {
  return {
    id: "onboarding-temp",
    name: `Main ${KIND_LABELS[kind]}`,
    type: kind,
    apiFormat: null,
    endpoint: endpoint.trim() || DEFAULT_ENDPOINTS[kind],
    apiKey: key,
    model: DEFAULT_MODELS[kind] ?? "",
    availableModels: null,
    modelsLastFetched: null,
    createdAt: now,
    updatedAt: now,
  };
}

export async function verifyKey(kind: QuickKind, key: string, endpoint: string): Promise<Verification> {
  let r;
  try {
    r = await commands.listModels(temporaryProvider(kind, key, endpoint));
  } catch (e) {
    r = { status: "error" as const, error: errorText(e) };
  }
  if (r.status === "error") return { ok: false, message: verificationMessage(r.error) };
  const models = [...(r.data ?? [])].sort(byLocale);
  return { ok: true, models, preselected: pickModel(kind, models, byLocale) };
}

/** Stores the checked provider (its key in the keychain) and makes it the active one. */
export async function saveQuickProvider(kind: QuickKind, key: string, endpoint: string, model: string, models: string[]): Promise<void> {
  const now = Date.now();
  const p: LlmProvider = {
    ...temporaryProvider(kind, key, endpoint, now),
    id: newProviderId(),
    model,
    availableModels: models,
    modelsLastFetched: now,
  };
  const cfg = addProvider(await loadLlmConfig(), p);
  await saveLlmConfig({ ...cfg, activeProviderId: p.id });
}

/** Makes the on-device provider active, adding it when there is none. */
export async function enableOnDeviceModel(): Promise<void> {
  const cfg = await loadLlmConfig();
  const existing = (cfg.providers ?? []).find((p) => (p.type as ProviderKind) === "foundation");
  if (existing) return saveLlmConfig({ ...cfg, activeProviderId: existing.id });
  const p = newOnDeviceProvider();
  await saveLlmConfig({ ...addProvider(cfg, p), activeProviderId: p.id });
}
