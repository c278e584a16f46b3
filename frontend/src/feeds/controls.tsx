// Small controls the feed views share.

import type { ReactNode } from "react";

export function Switch({
  label,
  checked,
  onChange,
  title,
  disabled,
}: {
  label: ReactNode;
  checked: boolean;
  onChange(next: boolean): void;
  title?: string;
  disabled?: boolean;
}) {
  return (
    <label className="fl-switch-row" title={title}>
      <span className="fl-switch-label">{label}</span>
      <button
        type="button"
        role="switch"
        aria-checked={checked}
        aria-label={typeof label === "string" ? label : undefined}
        title={title}
        disabled={disabled}
        className={`fl-switch ${checked ? "is-on" : ""}`}
        onClick={() => onChange(!checked)}
      >
        <span className="fl-switch-knob" />
      </button>
    </label>
  );
}

export function Badge({ text }: { text: string | null }) {
  if (text === null) return null;
  return (
    <span className="fl-badge" data-testid="badge">
      {text}
    </span>
  );
}
