// The clip menu: the same entries from a row's "…" button, a row's context
// menu and the reader's header.
//
// Extension points: other views add entries with `registerClipMenuItems`,
// a function from the clip to its entries (or none). Entries are sorted by
// `order`; the built-in ones use 10 (Open in browser), 20 (Copy link),
// 30 (Star), 40 (Read Later / Archive), 60 (AI Summary) and 100 (Delete).
// The reader's entries fit between them: Tags… 50, AI comments 65,
// Edit title 70, Re-fetch 80, Reset progress 85.

import { useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import type { Clip } from "../ipc/types";
import { t as translate, useTranslation } from "../i18n/i18n";
import { useAppState, useAppStore, type AppStore } from "../main-window/appState";
import { Icon } from "../ui/Icon";
import { Popover, popupTrigger, type PopupAnchor } from "../ui/Popover";
import { libraryRuntime, type LibraryRuntime } from "./runtime";
import { requestClipSummary, summaryBusy } from "./summary";

export interface ClipMenuItem {
  id: string;
  label: string;
  icon?: string;
  order: number;
  disabled?: boolean;
  danger?: boolean;
  run(): void;
}

export interface ClipMenuContext {
  app: AppStore;
  runtime: LibraryRuntime;
}

export type ClipMenuProvider = (clip: Clip, ctx: ClipMenuContext) => ClipMenuItem[] | null | undefined;

let providers: ClipMenuProvider[] = [];
const subscribers = new Set<() => void>();

/** Adds entries to every clip menu; returns the removal. */
export function registerClipMenuItems(provider: ClipMenuProvider): () => void {
  providers = [...providers, provider];
  for (const s of subscribers) s();
  return () => {
    providers = providers.filter((p) => p !== provider);
    for (const s of subscribers) s();
  };
}

function useProviders(): ClipMenuProvider[] {
  return useSyncExternalStore(
    (fn) => {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    () => providers,
    () => providers,
  );
}

/** The built-in entries followed by the registered ones, in order. */
export function clipMenuItems(clip: Clip, ctx: ClipMenuContext, extra: readonly ClipMenuProvider[] = providers): ClipMenuItem[] {
  const { actions } = ctx.runtime;
  const inReadLater = clip.readLaterAt != null;
  const { busy, generating } = summaryBusy(ctx.app, clip.id);
  const hasSummary = typeof clip.summary === "string" && clip.summary.trim().length > 0;
  const items: ClipMenuItem[] = [
    { id: "open", order: 10, icon: "external-link", label: translate("clipMenu.openInBrowser"), run: () => void actions.openInBrowser(clip.id, clip.url) },
    { id: "copy-link", order: 20, icon: "link", label: translate("clipMenu.copyLink"), run: () => void actions.copyLink(clip.url) },
    {
      id: "star",
      order: 30,
      icon: "star",
      label: translate(clip.starredAt != null ? "clipMenu.unstar" : "clipMenu.star"),
      run: () => void actions.toggleFlag(clip, "starred"),
    },
    {
      id: "reading-list",
      order: 40,
      icon: inReadLater ? "archive" : "clock",
      label: translate(inReadLater ? "clipMenu.archive" : "clipMenu.readLater"),
      run: () => void actions.toggleReadingList(clip),
    },
  ];
  if (ctx.app.get().appConfig.enableSummaryFeature !== false) {
    items.push({
      id: "summary",
      order: 60,
      icon: "sparkles",
      label: translate(busy || generating ? (hasSummary ? "clipMenu.regenerating" : "clipMenu.generating") : hasSummary ? "clipMenu.regenerateSummary" : "clipMenu.generateSummary"),
      disabled: busy,
      run: () => void requestClipSummary(ctx.app, ctx.runtime.timeline, clip.id),
    });
  }
  items.push({ id: "delete", order: 100, icon: "trash", danger: true, label: translate("clipMenu.delete"), run: () => void actions.deleteClip(clip.id) });
  for (const p of extra) {
    try {
      items.push(...(p(clip, ctx) ?? []));
    } catch (e) {
      console.error("Clip menu entries failed:", e);
    }
  }
  return items.sort((a, b) => a.order - b.order);
}

export type MenuAnchor = { x: number; y: number };

/** A point (a right-click) as a popup's anchor. */
export function pointAnchor(at: MenuAnchor): PopupAnchor {
  return () => ({ left: at.x, top: at.y, right: at.x, bottom: at.y });
}

/** The open menu, next to its anchor and kept inside the window. */
export function ClipMenu({ clip, anchor, onClose }: { clip: Clip; anchor: PopupAnchor; onClose(): void }) {
  const app = useAppStore();
  const extra = useProviders();
  useTranslation();
  // re-read the job state while open
  useAppState((s) => s.aiQueue);
  useAppState((s) => s.summaryLoading);
  const items = clipMenuItems(clip, { app, runtime: libraryRuntime(app) }, extra);
  const [active, setActive] = useState(0);
  const list = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    list.current?.querySelector<HTMLElement>("[role=menuitem]:not([disabled])")?.focus();
  }, []);

  const focusItem = (i: number) => {
    const buttons = list.current?.querySelectorAll<HTMLElement>("[role=menuitem]");
    if (!buttons || buttons.length === 0) return;
    const n = (i + buttons.length) % buttons.length;
    setActive(n);
    buttons[n].focus();
  };

  return (
    <Popover
      anchor={anchor}
      onClose={onClose}
      className="fl-menu"
      role="menu"
      label={translate("clipMenu.menu")}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Escape") {
          e.preventDefault();
          onClose();
        } else if (e.key === "ArrowDown") {
          e.preventDefault();
          focusItem(active + 1);
        } else if (e.key === "ArrowUp") {
          e.preventDefault();
          focusItem(active - 1);
        }
      }}
    >
      <div ref={list} className="fl-menu-items">
        {items.map((item) => (
          <button
            key={item.id}
            type="button"
            role="menuitem"
            className={`fl-menu-item ${item.danger ? "is-danger" : ""}`}
            disabled={item.disabled}
            data-menu-item={item.id}
            onClick={() => {
              onClose();
              item.run();
            }}
          >
            {item.icon && <Icon name={item.icon} size={14} />}
            <span>{item.label}</span>
          </button>
        ))}
      </div>
    </Popover>
  );
}

/** A "…" button that opens the clip menu under itself (rows, the reader's header). */
export function ClipMenuButton({ clip }: { clip: Clip }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  return (
    <>
      <button
        ref={button}
        type="button"
        className="fl-icon-button fl-clip-menu-button"
        aria-label={translate("clipMenu.menu")}
        {...popupTrigger(open, translate("clipMenu.menu"))}
        onClick={(e) => {
          e.stopPropagation();
          setOpen((v) => !v);
        }}
      >
        <Icon name="ellipsis" size={14} />
      </button>
      {open && <ClipMenu clip={clip} anchor={button} onClose={() => setOpen(false)} />}
    </>
  );
}
