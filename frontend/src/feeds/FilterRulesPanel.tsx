// The sidebar's filter rules: two groups (include, exclude), each sorted by
// pattern, with add, rename, switch and remove; reloaded whenever any
// window changes the rules.

import { useCallback, useEffect, useState } from "react";
import { commands, safeListen } from "../ipc/bridge";
import type { FeedFilterRule } from "../ipc/types";
import { Icon } from "../ui/Icon";
import { comparePatterns } from "./sidebarTree";

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : JSON.stringify(e);
}

async function call(p: Promise<{ status: "ok" | "error"; error?: unknown }>): Promise<string | null> {
  try {
    const r = await p;
    return r.status === "error" ? errorText(r.error) : null;
  } catch (e) {
    return errorText(e);
  }
}

function RuleRow({ rule, disabled }: { rule: FeedFilterRule; disabled: boolean }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(rule.pattern);
  const [error, setError] = useState<string | null>(null);

  const commit = async () => {
    const next = text.trim();
    if (!next || next === rule.pattern) {
      setEditing(false);
      setText(rule.pattern);
      setError(null);
      return;
    }
    const err = await call(commands.updateFeedFilterRule(rule.id, next));
    if (err) setError(err);
    else {
      setEditing(false);
      setError(null);
    }
  };

  return (
    <li className="fl-rule-row">
      <button
        type="button"
        role="switch"
        aria-checked={rule.enabled}
        aria-label={rule.pattern}
        className={`fl-switch fl-switch-small ${rule.enabled ? "is-on" : ""}`}
        disabled={disabled}
        onClick={() => void call(commands.toggleFeedFilterRule(rule.id, !rule.enabled)).then((e) => e && setError(e))}
      >
        <span className="fl-switch-knob" />
      </button>
      {editing ? (
        <input
          className="fl-input fl-input-small"
          autoFocus
          value={text}
          aria-label="Edit filter"
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") void commit();
            if (e.key === "Escape") {
              e.stopPropagation();
              setEditing(false);
              setText(rule.pattern);
              setError(null);
            }
          }}
          onBlur={() => void commit()}
        />
      ) : (
        <span className="fl-rule-pattern" onDoubleClick={() => !disabled && setEditing(true)}>
          {rule.pattern}
        </span>
      )}
      <button
        type="button"
        className="fl-icon-button"
        title="Remove filter"
        aria-label="Remove filter"
        disabled={disabled}
        onClick={() => void call(commands.removeFeedFilterRule(rule.id)).then((e) => e && setError(e))}
      >
        <Icon name="x" size={12} />
      </button>
      {error && <p className="fl-field-error">{error}</p>}
    </li>
  );
}

function RuleGroup({ type, label, rules, disabled }: { type: "include" | "exclude"; label: string; rules: FeedFilterRule[]; disabled: boolean }) {
  const [adding, setAdding] = useState(false);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const sorted = [...rules].sort((a, b) => comparePatterns(a.pattern, b.pattern));
  const close = () => {
    setAdding(false);
    setText("");
    setError(null);
  };
  return (
    <div className="fl-rule-group" data-testid={`rules-${type}`}>
      <div className="fl-rule-group-head">
        <span>{label}</span>
        <button
          type="button"
          className="fl-icon-button"
          title={`Add ${label.toLowerCase()} filter`}
          aria-label={`Add ${label.toLowerCase()} filter`}
          disabled={disabled}
          onClick={() => setAdding(true)}
        >
          <Icon name="plus" size={12} />
        </button>
      </div>
      {adding && (
        <>
          <input
            className="fl-input fl-input-small"
            autoFocus
            placeholder="keyword..."
            value={text}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                const pattern = text.trim();
                if (!pattern) return;
                void call(commands.addFeedFilterRule(type, pattern)).then((err) => {
                  if (err) setError(err);
                  else {
                    setText("");
                    setError(null);
                  }
                });
              }
              if (e.key === "Escape") {
                e.stopPropagation();
                close();
              }
            }}
            onBlur={() => {
              if (!text.trim()) close();
            }}
          />
          {error && <p className="fl-field-error">{error}</p>}
        </>
      )}
      <ul className="fl-rule-list">
        {sorted.map((r) => (
          <RuleRow key={`${r.id}:${r.pattern}`} rule={r} disabled={disabled} />
        ))}
      </ul>
    </div>
  );
}

export function FilterRulesPanel({ enabled, include, exclude }: { enabled: boolean; include: string; exclude: string }) {
  const [rules, setRules] = useState<FeedFilterRule[]>([]);
  const load = useCallback(async () => {
    try {
      const r = await commands.getFeedFilterRules();
      if (r.status === "error") throw r.error;
      setRules(r.data);
    } catch (e) {
      console.error("Failed to load filter rules:", e);
    }
  }, []);
  useEffect(() => {
    void load();
    return safeListen("filter-rules-changed", () => void load());
  }, [load]);
  return (
    <div className={`fl-rules ${enabled ? "" : "is-inactive"}`} aria-disabled={!enabled}>
      <RuleGroup type="include" label={include} rules={rules.filter((r) => r.ruleType === "include")} disabled={!enabled} />
      <RuleGroup type="exclude" label={exclude} rules={rules.filter((r) => r.ruleType === "exclude")} disabled={!enabled} />
    </div>
  );
}
