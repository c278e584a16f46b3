// The building blocks of the settings pages: sections, labelled rows,
// switches and sliders.

import { forwardRef, useId, type ReactNode } from "react";

export const Section = forwardRef<HTMLElement, { title: string; children: ReactNode; className?: string }>(function Section(
  { title, children, className },
  ref,
) {
  const id = useId();
  return (
    <section ref={ref} className={`fl-set-section ${className ?? ""}`} aria-labelledby={id}>
      <h3 id={id} className="fl-set-section-title">
        {title}
      </h3>
      <div className="fl-set-card">{children}</div>
    </section>
  );
});

export function Row({ label, description, children }: { label: ReactNode; description?: ReactNode; children?: ReactNode }) {
  return (
    <div className="fl-set-row">
      <div className="fl-set-row-text">
        <div className="fl-set-row-label">{label}</div>
        {description && <div className="fl-set-row-description">{description}</div>}
      </div>
      {children !== undefined && <div className="fl-set-row-control">{children}</div>}
    </div>
  );
}

export function Switch({
  label,
  checked,
  onChange,
  disabled,
}: {
  label: string;
  checked: boolean;
  onChange(value: boolean): void;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={`fl-switch ${checked ? "is-on" : ""}`}
      onClick={() => onChange(!checked)}
    >
      <span className="fl-switch-knob" />
    </button>
  );
}

export function SwitchRow({
  label,
  description,
  checked,
  onChange,
  disabled,
}: {
  label: string;
  description?: string;
  checked: boolean;
  onChange(value: boolean): void;
  disabled?: boolean;
}) {
  return (
    <Row label={label} description={description}>
      <Switch label={label} checked={checked} onChange={onChange} disabled={disabled} />
    </Row>
  );
}

export function SliderRow({
  label,
  description,
  min,
  max,
  step,
  value,
  display,
  onChange,
}: {
  label: string;
  description?: string;
  min: number;
  max: number;
  step: number;
  value: number;
  display: string;
  onChange(value: number): void;
}) {
  return (
    <Row label={label} description={description}>
      <div className="fl-slider">
        <input
          type="range"
          aria-label={label}
          min={min}
          max={max}
          step={step}
          value={value}
          onChange={(e) => onChange(Number(e.target.value))}
        />
        <output className="fl-slider-value">{display}</output>
      </div>
    </Row>
  );
}

export function Spinner({ label }: { label?: string }) {
  return <span className="fl-spinner fl-spin" role="status" aria-label={label ?? "Loading"} />;
}
