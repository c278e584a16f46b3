// The provider cards of the "AI Models" tab: one card per configured
// provider, the active one marked, each checked against its service before
// it becomes active.

import { useCallback, useEffect, useRef, useState } from "react";
import { commands, safeListen, windowLabel } from "../../ipc/bridge";
import { useTranslation } from "../../i18n/i18n";
import { notice } from "../notice";
import { Spinner } from "../controls";
import { ApiKeySaveError, loadLlmConfig, saveLlmConfig } from "./llmConfig";
import { ModelField } from "./ModelField";
import {
  addProvider,
  API_FORMATS,
  changeKind,
  checkFingerprint,
  errorText,
  KIND_LABELS,
  newProvider,
  pickModel,
  PROVIDER_KINDS,
  readinessProblem,
  removeProvider,
  type LlmConfig,
  type LlmProvider,
  type ProviderKind,
} from "./rules";


type CheckReply = { status: "ok"; data: unknown } | { status: "error"; error: string };

async function call<T>(run: () => Promise<{ status: "ok"; data: T } | { status: "error"; error: string }>): Promise<CheckReply & { data?: T }> {
  try {
    return await run();
  } catch (e) {
    return { status: "error", error: errorText(e) };
  }
}

function TextField({
  label,
  value,
  onCommit,
  type = "text",
  placeholder,
}: {
  label: string;
  value: string;
  onCommit(v: string): void;
  type?: string;
  placeholder?: string;
}) {
  const [draft, setDraft] = useState(value);
  const [last, setLast] = useState(value);
  if (value !== last) {
    setLast(value);
    setDraft(value);
  }
  return (
    <label className="fl-set-field">
      <span className="fl-set-label">{label}</span>
      <input
        type={type}
        value={draft}
        placeholder={placeholder}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => setDraft(e.target.value)}
        onBlur={() => draft !== value && onCommit(draft)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing && draft !== value) onCommit(draft);
        }}
      />
    </label>
  );
}

interface CardProps {
  provider: LlmProvider;
  active: boolean;
  expanded: boolean;
  verified: boolean;
  onToggle(): void;
  onChange(p: LlmProvider): void;
  onDelete(): void;
  onActivate(): void;
  onVerified(p: LlmProvider): void;
}

function ProviderCard({ provider: p, active, expanded, verified, onToggle, onChange, onDelete, onActivate, onVerified }: CardProps) {
  const { t } = useTranslation();
  const [testing, setTesting] = useState(false);
  const [validating, setValidating] = useState(false);
  const [fetching, setFetching] = useState(false);
  const [connectionError, setConnectionError] = useState<string | null>(null);
  const [modelError, setModelError] = useState<string | null>(null);
  const latest = useRef(p);
  latest.current = p;

  const problem = readinessProblem(p);
  const change = (patch: Partial<LlmProvider>) => onChange({ ...latest.current, ...patch, updatedAt: Date.now() });

  const fetchModels = async (silent: boolean, asked: LlmProvider = latest.current) => {
    if (!silent) {
      setFetching(true);
      setModelError(null);
    }
    const r = await call(() => commands.listModels(asked));
    if (!silent) setFetching(false);
    if (r.status === "error") {
      if (!silent) setModelError(r.error || t("settings.providers.fetchModelsFailed"));
      return;
    }
    const models = (r.data as string[]) ?? [];
    const now = Date.now();
    const cur = latest.current;
    const next: LlmProvider = { ...cur, availableModels: models, modelsLastFetched: now, updatedAt: now };
    if (!cur.model) next.model = pickModel(cur.type, models) ?? "";
    onChange(next);
    // The listing after a key was entered vouches for the key, like a passed check.
    if (silent) onVerified({ ...asked, model: next.model });
  };

  const check = async (): Promise<boolean> => {
    setConnectionError(null);
    const asked = latest.current;
    const r = await call(() => commands.checkProviderConnection(asked));
    if (r.status === "error") {
      setConnectionError(r.error || t("settings.providers.connectionFailed"));
      return false;
    }
    onVerified(asked);
    notice.success(t("settings.providers.connectionSuccessful"));
    return true;
  };

  const test = async () => {
    setTesting(true);
    await check();
    setTesting(false);
  };

  const activate = async () => {
    if (verified) return onActivate();
    setValidating(true);
    const ok = await check();
    setValidating(false);
    if (ok) onActivate();
  };

  const kindLabel = KIND_LABELS[p.type as ProviderKind] ?? p.type;
  return (
    <div className={`fl-provider-card ${active ? "is-active" : ""}`} data-provider-id={p.id}>
      <button type="button" className="fl-provider-head" aria-expanded={expanded} onClick={onToggle}>
        <span className="fl-provider-name">{p.name || t("settings.providers.unnamed")}</span>
        <span className="fl-muted">{kindLabel}</span>
        {p.model && <span className="fl-muted">· {p.model}</span>}
        {active && <span className="fl-badge">{t("common.active")}</span>}
      </button>
      {expanded && (
        <div className="fl-provider-body">
          <TextField label={t("common.name")} value={p.name} onCommit={(name) => change({ name })} />
          <label className="fl-set-field">
            <span className="fl-set-label">{t("settings.providers.kind")}</span>
            <select value={p.type} onChange={(e) => onChange(changeKind(latest.current, e.target.value as ProviderKind))}>
              {PROVIDER_KINDS.map((k) => (
                <option key={k} value={k}>
                  {KIND_LABELS[k]}
                </option>
              ))}
            </select>
          </label>
          {p.type === "custom" && (
            <label className="fl-set-field">
              <span className="fl-set-label">{t("settings.providers.apiFormat")}</span>
              <select value={p.apiFormat ?? "openai"} onChange={(e) => change({ apiFormat: e.target.value })}>
                {API_FORMATS.map((f) => (
                  <option key={f.value} value={f.value}>
                    {f.label}
                  </option>
                ))}
              </select>
            </label>
          )}
          <TextField label={t("settings.providers.endpoint")} value={p.endpoint} onCommit={(endpoint) => change({ endpoint: endpoint.trim() })} />
          {p.type !== "foundation" && (
            <TextField
              label={t("settings.providers.apiKey")}
              type="password"
              value={p.apiKey ?? ""}
              onCommit={(key) => {
                const apiKey = key.trim() ? key.trim() : null;
                const next = { ...latest.current, apiKey, updatedAt: Date.now() };
                onChange(next);
                // entering a key stores it and lists the models as a silent check
                if (apiKey) void fetchModels(true, next);
              }}
            />
          )}
          <ModelField kind={p.type} value={p.model} models={p.availableModels} onCommit={(model) => change({ model })} />
          <div className="fl-provider-models">
            <button type="button" className="fl-button" disabled={fetching} onClick={() => void fetchModels(false)}>
              {fetching && <Spinner />}
              {p.availableModels ? t("settings.providers.refreshModels") : t("settings.providers.fetchModels")}
            </button>
            {modelError && <span className="fl-error-text">{modelError}</span>}
          </div>
          {problem && <p className="fl-muted fl-provider-readiness">{t(problem)}</p>}
          {connectionError && (
            <div className="fl-error-box" role="alert">
              {connectionError}
            </div>
          )}
          <div className="fl-provider-actions">
            <button type="button" className="fl-button" disabled={!!problem || testing || validating} onClick={() => void test()}>
              {testing ? t("settings.providers.testing") : t("settings.providers.testConnection")}
            </button>
            {!active && (
              <button type="button" className="fl-button fl-button-primary" disabled={!!problem || testing || validating} onClick={() => void activate()}>
                {validating ? t("settings.providers.validating") : t("settings.providers.setActive")}
              </button>
            )}
            <button type="button" className="fl-button fl-button-danger" onClick={onDelete}>
              {t("common.delete")}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

/**
 * The editor. `expand` names the card to open: "active" for the active
 * provider (opened once it is known), or a provider id; a new `counter`
 * asks again.
 */
export function ProviderEditor({ expand, counter }: { expand: string | null; counter: number }) {
  const { t } = useTranslation();
  const [cfg, setCfg] = useState<LlmConfig | null>(null);
  const cfgRef = useRef<LlmConfig | null>(null);
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [verified, setVerified] = useState<Record<string, string>>({});
  const handled = useRef<number | null>(null);

  const load = useCallback(async () => {
    try {
      const c = await loadLlmConfig();
      cfgRef.current = c;
      setCfg(c);
    } catch (e) {
      console.error("Failed to load AI providers:", e);
      cfgRef.current = { providers: [], activeProviderId: null };
      setCfg(cfgRef.current);
    }
  }, []);

  useEffect(() => {
    void load();
    const label = windowLabel();
    return safeListen<{ source?: string; windowLabel?: string }>("config-changed", (p) => {
      if (p?.source === "llm" && p.windowLabel !== label) void load();
    });
  }, [load]);

  // Open the card the window was asked for, once the list is known.
  useEffect(() => {
    if (!cfg || !expand || handled.current === counter) return;
    const id = expand === "active" ? cfg.activeProviderId : expand;
    if (!id || !(cfg.providers ?? []).some((p) => p.id === id)) return;
    handled.current = counter;
    setExpanded((s) => new Set(s).add(id));
    // after the opened card has been drawn
    setTimeout(() => {
      const card = [...document.querySelectorAll<HTMLElement>("[data-provider-id]")].find((el) => el.dataset.providerId === id);
      card?.scrollIntoView?.({ behavior: "smooth", block: "start" });
    }, 0);
  }, [cfg, expand, counter]);

  const commit = useCallback(
    (next: LlmConfig, removed: string[] = []) => {
      cfgRef.current = next;
      setCfg(next);
      saveLlmConfig(next, removed).catch((e) => {
        if (e instanceof ApiKeySaveError) notice.error(t("settings.providers.keySaveFailed", { name: e.providerName }));
        else {
          console.error("Failed to save AI providers:", e);
          notice.error(t("settings.toast.saveFailed"));
        }
      });
    },
    [t],
  );

  if (!cfg) return <Spinner />;
  const providers = cfg.providers ?? [];
  const replace = (p: LlmProvider) => {
    const cur = cfgRef.current!;
    commit({ ...cur, providers: (cur.providers ?? []).map((x) => (x.id === p.id ? p : x)) });
  };
  return (
    <div className="fl-providers">
      {providers.length === 0 && <p className="fl-muted">{t("settings.providers.empty")}</p>}
      {providers.map((p) => (
        <ProviderCard
          key={p.id}
          provider={p}
          active={cfg.activeProviderId === p.id}
          expanded={expanded.has(p.id)}
          verified={verified[p.id] === checkFingerprint(p)}
          onToggle={() =>
            setExpanded((s) => {
              const n = new Set(s);
              if (n.has(p.id)) n.delete(p.id);
              else n.add(p.id);
              return n;
            })
          }
          onChange={replace}
          onVerified={(v) => setVerified((s) => ({ ...s, [v.id]: checkFingerprint(v) }))}
          onDelete={() => commit(removeProvider(cfgRef.current!, p.id), [p.id])}
          onActivate={() => commit({ ...cfgRef.current!, activeProviderId: p.id })}
        />
      ))}
      <button
        type="button"
        className="fl-button"
        onClick={() => {
          const p = newProvider();
          commit(addProvider(cfgRef.current!, p));
          setExpanded((s) => new Set(s).add(p.id));
        }}
      >
        {t("settings.providers.add")}
      </button>
    </div>
  );
}
