// Icons by name at run time (cluster icons arrive as names): kebab-case,
// snake_case or PascalCase Lucide names, the set's older names among them
// ("Waves", "HelpCircle"), with a fallback for names we do not know. The
// icons the views name in their code ship in the main bundle; the full table
// (over a thousand icons, most of the bundle's weight) is its own chunk,
// loaded the first time another name is asked for, so the first window
// paints without it.

import { useSyncExternalStore, type ComponentType } from "react";
import type { LucideProps } from "lucide-react";
// One module per icon: importing the package's index here would pull the
// whole table into the main bundle. Every name a view writes literally is
// here (a test holds to that); names that arrive as data come from the table.
import Archive from "lucide-react/icons/archive";
import ArrowDown from "lucide-react/icons/arrow-down";
import ArrowUp from "lucide-react/icons/arrow-up";
import BookOpen from "lucide-react/icons/book-open";
import Bookmark from "lucide-react/icons/bookmark";
import BookmarkPlus from "lucide-react/icons/bookmark-plus";
import ChartColumn from "lucide-react/icons/chart-column";
import Check from "lucide-react/icons/check";
import CheckCheck from "lucide-react/icons/check-check";
import ChevronDown from "lucide-react/icons/chevron-down";
import ChevronRight from "lucide-react/icons/chevron-right";
import ChevronUp from "lucide-react/icons/chevron-up";
import Circle from "lucide-react/icons/circle";
import CircleAlert from "lucide-react/icons/circle-alert";
import Clock from "lucide-react/icons/clock";
import Ellipsis from "lucide-react/icons/ellipsis";
import Eraser from "lucide-react/icons/eraser";
import ExternalLink from "lucide-react/icons/external-link";
import Folder from "lucide-react/icons/folder";
import FolderOpen from "lucide-react/icons/folder-open";
import FolderPlus from "lucide-react/icons/folder-plus";
import Folders from "lucide-react/icons/folders";
import Highlighter from "lucide-react/icons/highlighter";
import Inbox from "lucide-react/icons/inbox";
import Keyboard from "lucide-react/icons/keyboard";
import Layers from "lucide-react/icons/layers";
import Library from "lucide-react/icons/library";
import Link from "lucide-react/icons/link";
import List from "lucide-react/icons/list";
import Maximize from "lucide-react/icons/maximize";
import MessageCircle from "lucide-react/icons/message-circle";
import MessagesSquare from "lucide-react/icons/messages-square";
import Moon from "lucide-react/icons/moon";
import MoreHorizontal from "lucide-react/icons/more-horizontal";
import Pencil from "lucide-react/icons/pencil";
import Plus from "lucide-react/icons/plus";
import RefreshCw from "lucide-react/icons/refresh-cw";
import RotateCcw from "lucide-react/icons/rotate-ccw";
import Rss from "lucide-react/icons/rss";
import Search from "lucide-react/icons/search";
import Send from "lucide-react/icons/send";
import Settings from "lucide-react/icons/settings";
import Sparkles from "lucide-react/icons/sparkles";
import Star from "lucide-react/icons/star";
import Sun from "lucide-react/icons/sun";
import Tag from "lucide-react/icons/tag";
import Terminal from "lucide-react/icons/terminal";
import TextAlignStart from "lucide-react/icons/text-align-start";
import Trash from "lucide-react/icons/trash";
import Trash2 from "lucide-react/icons/trash-2";
import X from "lucide-react/icons/x";

type IconComponent = ComponentType<LucideProps>;
type IconTable = ReadonlyMap<string, IconComponent>;

const BUNDLED_ICONS: IconTable = new Map(
  Object.entries({
    Archive,
    ArrowDown,
    ArrowUp,
    BookOpen,
    Bookmark,
    BookmarkPlus,
    ChartColumn,
    Check,
    CheckCheck,
    ChevronDown,
    ChevronRight,
    ChevronUp,
    Circle,
    CircleAlert,
    Clock,
    Ellipsis,
    Eraser,
    ExternalLink,
    Folder,
    FolderOpen,
    FolderPlus,
    Folders,
    Highlighter,
    Inbox,
    Keyboard,
    Layers,
    Library,
    Link,
    List,
    Maximize,
    MessageCircle,
    MessagesSquare,
    Moon,
    MoreHorizontal,
    Pencil,
    Plus,
    RefreshCw,
    RotateCcw,
    Rss,
    Search,
    Send,
    Settings,
    Sparkles,
    Star,
    Sun,
    Tag,
    Terminal,
    TextAlignStart,
    Trash,
    Trash2,
    X,
  } satisfies Record<string, IconComponent>),
);

let table: IconTable | null = null;
let loading: Promise<void> | null = null;
const listeners = new Set<() => void>();

/**
 * Every name the package exports for an icon: the `icons` record holds one
 * name per icon, the package also exports each icon under its older names
 * and with "Icon" or "Lucide" around them. Its other exports (the provider,
 * the icon factory) are no icons and stay out.
 */
export function iconTableOf(pkg: Record<string, unknown> & { icons: Record<string, unknown> }): IconTable {
  const isIcon = new Set(Object.values(pkg.icons));
  const out = new Map<string, IconComponent>();
  for (const [name, value] of Object.entries(pkg)) if (isIcon.has(value)) out.set(name, value as IconComponent);
  return out;
}

/** Loads the full icon table once; later calls share the first load. */
export function loadIconTable(): Promise<void> {
  loading ??= import("lucide-react").then(
    (m) => {
      table = iconTableOf(m as unknown as Parameters<typeof iconTableOf>[0]);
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

// Names arrive as data (a model names clusters): the tables are maps, so
// "constructor" or "__proto__" never reach React as a component.
function lookup(from: IconTable, name: string): IconComponent | null {
  return from.get(name) ?? from.get(pascal(name)) ?? null;
}

/**
 * The icon for `name`: a component, null when there is none, or undefined
 * while the full table it would be in has not loaded yet.
 */
export function iconFor(name: string | null | undefined): IconComponent | null | undefined {
  if (!name) return null;
  const own = lookup(BUNDLED_ICONS, name);
  if (own) return own;
  return table ? lookup(table, name) : undefined;
}

function subscribe(fn: () => void) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

/**
 * True once the full table is there (asking starts the load): callers that
 * must tell an icon name from other text wait for it.
 */
export function useIconTable(): boolean {
  const loaded = useSyncExternalStore(subscribe, () => table !== null);
  if (!loaded) void loadIconTable();
  return loaded;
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
