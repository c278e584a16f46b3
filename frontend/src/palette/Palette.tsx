// A searchable list in a modal: type to filter, arrows to move, Enter to
// choose, Escape to close. Shared by the command and theme palettes.

import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";

export interface PaletteEntry {
  id: string;
  group: string;
  label: string;
  keywords?: string[];
  hint?: string;
  icon?: ReactNode;
  /** Always listed, whatever the query (e.g. the deep-search entry). */
  always?: boolean;
  run(): void;
}

export function matches(entry: PaletteEntry, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q || entry.always) return true;
  const hay = [entry.label, entry.group, ...(entry.keywords ?? [])].join(" ").toLowerCase();
  return q.split(/\s+/).every((w) => hay.includes(w));
}

export function Palette({
  title,
  placeholder,
  emptyText,
  hint,
  entries,
  onClose,
  onHighlight,
  query,
  onQueryChange,
}: {
  title: string;
  placeholder: string;
  emptyText: string;
  hint?: string;
  entries: PaletteEntry[];
  onClose(): void;
  onHighlight?(entry: PaletteEntry): void;
  query: string;
  onQueryChange(q: string): void;
}) {
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const shown = useMemo(() => entries.filter((e) => matches(e, query)), [entries, query]);
  const groups = useMemo(() => {
    const out: { name: string; items: { entry: PaletteEntry; index: number }[] }[] = [];
    shown.forEach((entry, index) => {
      let g = out.find((x) => x.name === entry.group);
      if (!g) out.push((g = { name: entry.group, items: [] }));
      g.items.push({ entry, index });
    });
    return out;
  }, [shown]);

  useEffect(() => input.current?.focus(), []);
  useEffect(() => setActive(0), [query]);

  // Only the user's own moves preview an entry, not the opening of the list.
  const move = (index: number) => {
    const next = Math.max(0, Math.min(index, shown.length - 1));
    setActive(next);
    const e = shown[next];
    if (e) onHighlight?.(e);
  };

  const choose = (e: PaletteEntry | undefined) => {
    if (!e) return;
    e.run();
  };

  return (
    <div className="fl-backdrop fl-backdrop-top" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="fl-palette" role="dialog" aria-modal="true" aria-label={title}>
        <input
          ref={input}
          className="fl-palette-input"
          placeholder={placeholder}
          value={query}
          aria-label={placeholder}
          onChange={(e) => onQueryChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown") {
              e.preventDefault();
              move(active + 1);
            } else if (e.key === "ArrowUp") {
              e.preventDefault();
              move(active - 1);
            } else if (e.key === "Enter") {
              e.preventDefault();
              choose(shown[active]);
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              onClose();
            }
          }}
        />
        <div className="fl-palette-list" role="listbox" aria-label={title}>
          {shown.length === 0 && <div className="fl-palette-empty">{emptyText}</div>}
          {groups.map((g) => (
            <div key={g.name} className="fl-palette-group">
              <div className="fl-palette-group-name">{g.name}</div>
              {g.items.map(({ entry, index }) => (
                <div
                  key={entry.id}
                  role="option"
                  aria-selected={index === active}
                  className={`fl-palette-item ${index === active ? "is-active" : ""}`}
                  onMouseMove={() => index !== active && move(index)}
                  onClick={() => choose(entry)}
                >
                  {entry.icon}
                  <span className="fl-palette-label">{entry.label}</span>
                  {entry.hint && <kbd className="fl-kbd">{entry.hint}</kbd>}
                </div>
              ))}
            </div>
          ))}
        </div>
        {hint && !query.trim() && <div className="fl-palette-hint">{hint}</div>}
      </div>
    </div>
  );
}
