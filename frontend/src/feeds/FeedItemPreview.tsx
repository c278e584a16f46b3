// The reader pane for a feed item not yet in the library: the item as the
// feed delivered it (its HTML sanitised, every link sent to the system
// browser), an audio player for audio items, and Read Later on the R key.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { sanitizeFeedHtml } from "../article/sanitizeHtml";
import { useTranslation } from "../i18n/i18n";
import { commands } from "../ipc/bridge";
import type { FeedItem } from "../ipc/types";
import { noModifiers } from "../keyboard/keyboard";
import { useKeyHandler } from "../keyboard/useKeyHandler";
import { useAppState } from "../main-window/appState";
import { Icon } from "../ui/Icon";
import { isWebUrl, openInBrowser } from "../ui/openExternal";
import { Popover, popupTrigger } from "../ui/Popover";
import { toast } from "../ui/toast";
import { feedListController } from "./FeedItemList";
import { feedStore, type FeedStore } from "./feedStore";
import type { FeedListController } from "./itemList";
import { isAudioItem, saveFeedItem } from "./saveItem";
import { faviconUrl } from "./favicon";
import { useSmallStore } from "./smallStore";

export { FAVICON_HOST, faviconUrl } from "./favicon";
const REDIRECT_HOSTS = new Set(["www.google.com", "google.com"]);

function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  return typeof e === "string" ? e : JSON.stringify(e);
}

/** The address a search engine's redirect link points to, else the address itself. */
function targetOf(address: string): URL | null {
  try {
    const u = new URL(address);
    const inner = u.searchParams.get("url");
    if (REDIRECT_HOSTS.has(u.hostname.toLowerCase()) && u.pathname === "/url" && inner) {
      try {
        return new URL(inner);
      } catch {
        return u;
      }
    }
    return u;
  } catch {
    return null;
  }
}

/** The site shown for an item: the redirect's target host, without a leading "www.". */
export function siteName(address: string): string {
  const u = targetOf(address);
  if (!u || !u.hostname) return address;
  return u.hostname.replace(/^www\./i, "");
}

function openLink(url: string) {
  openInBrowser(url).catch((e) => toast.error(errorText(e)));
}

function formatTime(secs: number): string {
  return new Date(secs * 1000).toLocaleString();
}

export function FeedItemPreview({ item, store = feedStore() }: { item: FeedItem; store?: FeedStore }) {
  const { t } = useTranslation();
  const fontSize = useAppState((s) => s.appConfig.readerFontSizePx);
  const fontFamily = useAppState((s) => s.appConfig.readerFontFamily);
  const mode = useAppState((s) => s.mode);
  const busy = useSmallStore(store.state, (s) => s.fetchingItemIds.includes(item.id));
  const [menuOpen, setMenuOpen] = useState(false);
  const menuButton = useRef<HTMLButtonElement>(null);
  const closeMenu = useCallback(() => setMenuOpen(false), []);
  const [iconFailed, setIconFailed] = useState(false);
  const bodyRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    setMenuOpen(false);
    setIconFailed(false);
    bodyRef.current?.scrollTo?.({ top: 0 });
  }, [item.id]);

  const html = useMemo(() => (item.summary ? sanitizeFeedHtml(item.summary) : ""), [item.summary]);
  const target = targetOf(item.url);
  const host = siteName(item.url);
  const audio = isAudioItem(item);

  const readLater = () => {
    if (store.get().fetchingItemIds.includes(item.id)) return;
    saveFeedItem(store, item, { readLater: true, starred: false }).catch((e) => {
      console.error("Failed to fetch and save", e);
      store.showSaveFailure(item.url, errorText(e));
    });
  };

  useKeyHandler(
    (e) => {
      if (noModifiers(e) && !e.shiftKey && e.key.toLowerCase() === "r") {
        readLater();
        return true;
      }
      return false;
    },
    { enabled: mode === "feeds" },
  );

  const markUnread = async () => {
    setMenuOpen(false);
    try {
      const r = await commands.markFeedItemUnread(item.id);
      if (r.status === "error") throw r.error;
      toast.success("Marked as unread");
    } catch (e) {
      toast.error(errorText(e));
    }
  };

  // Links inside the summary never navigate this view.
  const onBodyClick = (e: React.MouseEvent) => {
    const a = (e.target as Element).closest?.("a");
    if (!a) return;
    e.preventDefault();
    const href = a.getAttribute("href");
    if (isWebUrl(href)) openLink(href);
  };

  return (
    <article className="fl-preview" data-testid="feed-item-preview">
      <header className="fl-preview-toolbar">
        <h2 className="fl-panel-title">{t("feeds.preview")}</h2>
        <button type="button" className="fl-icon-button" title="Open in default browser" aria-label="Open in default browser" onClick={() => openLink(item.url)}>
          <Icon name="external-link" size={14} />
        </button>
        <button ref={menuButton} type="button" className="fl-icon-button" aria-label="More actions" {...popupTrigger(menuOpen, "More actions")} onClick={() => setMenuOpen((v) => !v)}>
          <Icon name="more-horizontal" size={14} />
        </button>
        {menuOpen && (
          <Popover anchor={menuButton} onClose={closeMenu} role="menu" className="fl-menu-list" align="end" testId="preview-menu">
            <button type="button" role="menuitem" onClick={() => void markUnread()}>
              Mark as unread
            </button>
          </Popover>
        )}
      </header>
      <div ref={bodyRef} className="fl-preview-body" style={{ fontSize: `${fontSize}px`, fontFamily }}>
        <h1 className="fl-preview-title">
          <a href={isWebUrl(item.url) ? item.url : undefined} onClick={(e) => {
            e.preventDefault();
            openLink(item.url);
          }}>
            {item.title}
          </a>
        </h1>
        <div className="fl-preview-meta">
          <button type="button" className="fl-site" title={`Open ${host}`} onClick={() => target && openLink(target.origin)}>
            {!iconFailed && target && <img src={faviconUrl(target.hostname)} alt="" width={16} height={16} onError={() => setIconFailed(true)} />}
            <span>{host}</span>
          </button>
          <time className="fl-muted">{formatTime(item.publishedAt ?? item.fetchedAt)}</time>
        </div>
        {audio && <audio className="fl-audio" controls preload="none" src={item.mediaUrl || item.url} data-testid="audio-player" />}
        {html ? (
          <div className="fl-preview-summary" data-testid="preview-summary" onClick={onBodyClick} dangerouslySetInnerHTML={{ __html: html }} />
        ) : (
          <p className="fl-muted">{t("feeds.noSummary")}</p>
        )}
        <div className="fl-read-later">
          <button type="button" className="fl-button fl-button-primary" disabled={busy} onClick={readLater}>
            {busy ? t("feeds.fetching") : t("feeds.readLater")}
            {!busy && <kbd className="fl-key-hint">R</kbd>}
          </button>
          <p className="fl-muted">{t("feeds.readLaterHint")}</p>
        </div>
      </div>
    </article>
  );
}

/**
 * The feed view's reader slot: the preview for an item outside the library,
 * the clip reader (given by the frame) for an item linked to a clip.
 */
export function FeedReaderSlot({
  renderClip,
  empty,
  controller = feedListController(),
  store = feedStore(),
}: {
  renderClip(clipId: number): ReactNode;
  empty: ReactNode;
  controller?: FeedListController;
  store?: FeedStore;
}) {
  const selectedId = useAppState((s) => s.selectedFeedItemId);
  const items = useSmallStore(controller.state, (s) => s.items);
  const last = useRef<FeedItem | null>(null);
  // An item that left the list (read in an unread-only list) stays shown;
  // one whose feed was removed is gone from the core too.
  const found =
    selectedId === null ? null : items.find((i) => i.id === selectedId) ?? (last.current?.id === selectedId && !controller.wasRemoved(selectedId) ? last.current : null);
  last.current = found;
  if (!found) return <>{empty}</>;
  if (found.clipId !== null) return <>{renderClip(found.clipId)}</>;
  return <FeedItemPreview item={found} store={store} />;
}
