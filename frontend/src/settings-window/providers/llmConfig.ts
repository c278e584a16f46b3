// "llmConfig" of settings.json as the provider editor and the first-run
// guide read and write it. API keys never stay in the stored record: each
// goes to the keychain as "provider_<id>" and comes back from there.

import { commands, emit, windowLabel } from "../../ipc/bridge";
import { settingsStore } from "../../settings/store";
import { errorText, type LlmConfig, type LlmProvider } from "./rules";

export const secretKey = (providerId: string) => `provider_${providerId}`;

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** Per provider id, the keys its stored record lacked (filled in memory, never written). */
const absentKeys = new Map<string, Set<string>>();
const NULLABLE_DEFAULTS = { apiFormat: null, apiKey: null, availableModels: null, modelsLastFetched: null, createdAt: 0, updatedAt: 0 } as const;

/**
 * A stored provider, or null when the record is not one this version can
 * read: a missing or mistyped name, kind, endpoint or model is not guessed
 * at. Other fields may be absent; they are filled here but a save leaves
 * them out again while they still hold the filler.
 */
function readProvider(v: unknown): LlmProvider | null {
  if (!isObject(v)) return null;
  const str = (k: string) => typeof v[k] === "string";
  const optional = (k: string, ok: (x: unknown) => boolean) => v[k] === undefined || v[k] === null || ok(v[k]);
  const isText = (x: unknown) => typeof x === "string";
  const isTime = (x: unknown) => typeof x === "number" && Number.isFinite(x);
  const isModels = (x: unknown) => Array.isArray(x) && x.every(isText);
  if (!(str("id") && str("name") && str("type") && str("endpoint") && str("model"))) return null;
  if (!(optional("apiFormat", isText) && optional("apiKey", isText) && optional("availableModels", isModels) && optional("modelsLastFetched", isTime)))
    return null;
  if (!(optional("createdAt", isTime) && optional("updatedAt", isTime))) return null;
  const id = v.id as string;
  absentKeys.set(id, new Set(Object.keys(NULLABLE_DEFAULTS).filter((k) => v[k] === undefined)));
  return {
    id,
    name: v.name as string,
    type: v.type as string,
    apiFormat: (v.apiFormat as string | null | undefined) ?? null,
    endpoint: v.endpoint as string,
    apiKey: typeof v.apiKey === "string" && v.apiKey ? v.apiKey : null,
    model: v.model as string,
    availableModels: (v.availableModels as string[] | null | undefined) ?? null,
    modelsLastFetched: (v.modelsLastFetched as number | null | undefined) ?? null,
    createdAt: (v.createdAt as number | null | undefined) ?? 0,
    updatedAt: (v.updatedAt as number | null | undefined) ?? 0,
  };
}

/** The record as stored: keys the stored one lacked stay out while they hold their filler. */
function storedRecord(p: LlmProvider): Record<string, unknown> {
  const record: Record<string, unknown> = {
    id: p.id,
    name: p.name,
    type: p.type,
    apiFormat: p.apiFormat ?? null,
    endpoint: p.endpoint,
    apiKey: null,
    model: p.model,
    availableModels: p.availableModels ?? null,
    modelsLastFetched: p.modelsLastFetched ?? null,
    createdAt: p.createdAt,
    updatedAt: p.updatedAt,
  };
  for (const k of absentKeys.get(p.id) ?? []) {
    if (record[k] === NULLABLE_DEFAULTS[k as keyof typeof NULLABLE_DEFAULTS]) delete record[k];
  }
  return record;
}

/** The stored provider records this version cannot read, exactly as stored. */
function unreadableProviders(raw: unknown): unknown[] {
  return isObject(raw) && Array.isArray(raw.providers) ? raw.providers.filter((p) => readProvider(p) === null) : [];
}

/** Keys we know to be in the keychain, so that a save only writes the ones that changed. */
const savedKeys = new Map<string, string | null>();

/** The stored providers with their keys filled in from the keychain. */
export async function loadLlmConfig(): Promise<LlmConfig> {
  const store = await settingsStore();
  const raw = await store.get("llmConfig");
  const providers = isObject(raw) && Array.isArray(raw.providers) ? raw.providers.map(readProvider).filter((p): p is LlmProvider => !!p) : [];
  const active = isObject(raw) && typeof raw.activeProviderId === "string" ? raw.activeProviderId : null;
  for (const p of providers) {
    if (p.apiKey) {
      // An old record that still carries its key: the next save moves it to the keychain.
      savedKeys.delete(p.id);
      continue;
    }
    try {
      const r = await commands.getSecret(secretKey(p.id));
      if (r.status === "ok" && r.data) {
        p.apiKey = r.data;
        savedKeys.set(p.id, r.data);
      }
    } catch (e) {
      console.error("Failed to read API key:", errorText(e));
    }
  }
  return { providers, activeProviderId: active };
}

function notFound(text: string): boolean {
  const t = text.toLowerCase();
  return t.includes("no matching entry") || t.includes("not found") || t.includes("could not be found");
}

/** Removes a provider's keychain entry; a missing entry is not a failure. */
export async function deleteProviderKey(providerId: string): Promise<void> {
  const r = await commands.deleteSecret(secretKey(providerId));
  if (r.status === "error" && !notFound(r.error)) throw new Error(r.error);
  savedKeys.set(providerId, null);
}

export class ApiKeySaveError extends Error {
  constructor(readonly providerName: string, cause: string) {
    super(cause);
    this.name = "ApiKeySaveError";
  }
}

/**
 * Stores the list: changed keys go to the keychain first, cleared keys are
 * deleted there, and the record is written with every key removed. A key the
 * keychain refused is not written anywhere; the caller learns which
 * provider's key it was.
 */
export function saveLlmConfig(cfg: LlmConfig, removedIds: readonly string[] = []): Promise<void> {
  // one after another, so that an older list never lands after a newer one
  const next = saves.then(
    () => writeLlmConfig(cfg, removedIds),
    () => writeLlmConfig(cfg, removedIds),
  );
  saves = next.catch(() => {});
  return next;
}

let saves: Promise<unknown> = Promise.resolve();

async function writeLlmConfig(cfg: LlmConfig, removedIds: readonly string[]): Promise<void> {
  let keyFailure: ApiKeySaveError | null = null;
  const providers = cfg.providers ?? [];
  for (const p of providers) {
    const key = p.apiKey && p.apiKey.trim() ? p.apiKey : null;
    const known = savedKeys.has(p.id) ? savedKeys.get(p.id) : undefined;
    if (key === known) continue;
    if (key) {
      const r = await commands.saveSecret(secretKey(p.id), key).catch((e) => ({ status: "error" as const, error: errorText(e) }));
      if (r.status === "error") {
        keyFailure ??= new ApiKeySaveError(p.name, r.error);
        continue;
      }
      savedKeys.set(p.id, key);
    } else if (known !== undefined) {
      await deleteProviderKey(p.id).catch((e) => console.error("Failed to delete API key:", errorText(e)));
    }
  }
  for (const id of removedIds) {
    await deleteProviderKey(id).catch((e) => console.error("Failed to delete API key:", errorText(e)));
  }
  const store = await settingsStore();
  // Records this version could not read were never shown; they go back as
  // they were, after the ones it manages.
  const kept = unreadableProviders(await store.get("llmConfig"));
  const record = {
    providers: [
      ...providers.map(storedRecord),
      ...kept,
    ],
    activeProviderId: cfg.activeProviderId ?? null,
  };
  await store.set("llmConfig", record);
  await store.save();
  emit("config-changed", { source: "llm", windowLabel: windowLabel() }).catch(() => {});
  if (keyFailure) throw keyFailure;
}

/** For tests: forget which keys are known to be stored. */
export function resetSavedKeysForTests(): void {
  savedKeys.clear();
  absentKeys.clear();
}
