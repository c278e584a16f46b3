// Icons by name at run time (cluster icons arrive as names): kebab-case,
// snake_case or PascalCase Lucide names, with a fallback for names we do not
// know. The frame's own icons ship in the main bundle; the full table (over
// a thousand icons, most of the bundle's weight) is its own chunk, loaded the
// first time a name outside the frame's set is asked for, so the first
// window paints without it.

import { useSyncExternalStore, type ComponentType } from "react";
import type { LucideProps } from "lucide-react";
// One module per icon: importing the package's index here would pull the
// whole table into the main bundle.
import Archive from "lucide-react/icons/archive";
import Circle from "lucide-react/icons/circle";
import Clock from "lucide-react/icons/clock";
import FolderOpen from "lucide-react/icons/folder-open";
import Keyboard from "lucide-react/icons/keyboard";
import Library from "lucide-react/icons/library";
import Maximize from "lucide-react/icons/maximize";
import Moon from "lucide-react/icons/moon";
import RefreshCw from "lucide-react/icons/refresh-cw";
import Rss from "lucide-react/icons/rss";
import Search from "lucide-react/icons/search";
import Settings from "lucide-react/icons/settings";
import Star from "lucide-react/icons/star";
import Sun from "lucide-react/icons/sun";
import Tag from "lucide-react/icons/tag";
import Terminal from "lucide-react/icons/terminal";
import Trash2 from "lucide-react/icons/trash-2";

type IconComponent = ComponentType<LucideProps>;

const FRAME_ICONS: Record<string, IconComponent> = {
  Archive,
  Circle,
  Clock,
  FolderOpen,
  Keyboard,
  Library,
  Maximize,
  Moon,
  RefreshCw,
  Rss,
  Search,
  Settings,
  Star,
  Sun,
  Tag,
  Terminal,
  Trash2,
};

let table: Record<string, IconComponent> | null = null;
let loading: Promise<void> | null = null;
const listeners = new Set<() => void>();

/** Loads the full icon table once; later calls share the first load. */
export function loadIconTable(): Promise<void> {
  loading ??= import("lucide-react").then(
    (m) => {
      table = m.icons as unknown as Record<string, IconComponent>;
      for (const l of listeners) l();
    },
    (e) => {
      // A failed load may be tried again by the next icon that needs it.
      loading = null;
      console.error("Failed to load the icon table:", e);
    },
  );
  return loading;
}

function pascal(name: string): string {
  return name
    .split(/[-_\s]+/)
    .filter(Boolean)
    .map((p) => p[0].toUpperCase() + p.slice(1))
    .join("");
}

function lookup(from: Record<string, IconComponent>, name: string): IconComponent | null {
  return from[name] ?? from[pascal(name)] ?? null;
}

/**
 * The icon for `name`: a component, null when there is none, or undefined
 * while the full table it would be in has not loaded yet.
 */
export function iconFor(name: string | null | undefined): IconComponent | null | undefined {
  if (!name) return null;
  const own = lookup(FRAME_ICONS, name);
  if (own) return own;
  return table ? lookup(table, name) : undefined;
}

function subscribe(fn: () => void) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function Icon({
  name,
  fallback = "Circle",
  ...props
}: { name: string | null | undefined; fallback?: string } & Omit<LucideProps, "name">) {
  useSyncExternalStore(subscribe, () => table);
  let C = iconFor(name);
  if (C === undefined) {
    void loadIconTable();
    // Same box as the icon, so nothing moves when it arrives.
    const size = props.size ?? 24;
    return <svg aria-hidden="true" width={size} height={size} className={props.className} />;
  }
  C ??= iconFor(fallback) ?? Circle;
  return <C aria-hidden="true" {...props} />;
}
