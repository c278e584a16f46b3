// The main window's start-up work; it runs beside the gates, in degraded
// mode too.

import { commands, safeListen, storageSet, windowLabel, type Unlisten } from "../ipc/bridge";
import { changeLanguage } from "../i18n/i18n";
import { loadAppSettings } from "../settings/appConfig";
import { loadUiSettings } from "../settings/uiConfig";
import { startSearchIndexWork } from "../library/searchIndex";
import { runLibrarySearch, type AppStore } from "./appState";

export const DEEP_LINK_POLL_MS = 500;
export const DEEP_LINK_EXTRA_POLLS = 5;

export async function loadSettingsInto(store: AppStore): Promise<void> {
  const [app, ui] = await Promise.all([loadAppSettings(), loadUiSettings()]);
  store.set({
    appConfig: app,
    appConfigLoaded: true,
    uiConfig: ui,
    listWidth: ui.listWidth,
    sidebarWidth: ui.sidebarWidth,
    isSidebarOpen: ui.isSidebarOpen,
  });
  if (app.uiLanguage) changeLanguage(app.uiLanguage);
}

/**
 * Takes the launch deep link: one call now, then at most five more 500 ms
 * apart, stopping at the first text or at the first deep-link event.
 * `stop` (tear-down) ends the polling but still hands over a text that a
 * call under way brings back, since taking it cleared it in the core;
 * `eventArrived` drops that text too, as the event carries its own.
 */
export function pollDeepLink(
  onText: (text: string) => void,
  consume: () => Promise<string | null> = () => commands.consumePendingDeepLink(),
): { stop(): void; eventArrived(): void } {
  let stopped = false;
  let superseded = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let calls = 0;
  const stop = () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    timer = null;
  };
  const poll = async () => {
    timer = null;
    if (stopped) return;
    calls++;
    let text: string | null = null;
    try {
      text = await consume();
    } catch (e) {
      console.error("Failed to consume pending deep link:", e);
    }
    if (superseded) return;
    if (typeof text === "string" && text.length > 0) {
      stop();
      onText(text);
      return;
    }
    if (!stopped && calls <= DEEP_LINK_EXTRA_POLLS) timer = setTimeout(poll, DEEP_LINK_POLL_MS);
  };
  void poll();
  return {
    stop,
    eventArrived() {
      superseded = true;
      stop();
    },
  };
}

/** Opens clips asked for by notifications: each id once per page, the newest request wins. */
export function createNotificationOpener(
  store: AppStore,
  getClip: (id: number) => ReturnType<typeof commands.getClip> = (id) => commands.getClip(id),
) {
  const opened = new Set<number>();
  let latest = 0;
  return async function open(raw: unknown): Promise<void> {
    const id = typeof raw === "number" ? raw : Number(raw);
    if (!Number.isInteger(id) || id <= 0 || opened.has(id)) return;
    opened.add(id);
    const token = ++latest;
    try {
      const r = await getClip(id);
      if (r.status === "error") throw new Error(r.error);
      if (!r.data) throw new Error(`clip ${id} not found`);
      if (token !== latest) return;
      store.set({ mode: "library", selectedClipId: id });
    } catch (e) {
      console.error("[NotificationNavigation] Failed to load notification target:", e);
      opened.delete(id);
    }
  };
}

interface ClipAddedPayload {
  id?: number;
  title?: string | null;
  isNew?: boolean;
}

/** Everything the main window starts on mount; returns the tear-down. */
export function startMainWindowWork(store: AppStore): Unlisten {
  const offs: Unlisten[] = [];
  const label = windowLabel();
  let queueEventSeen = false;
  let stopped = false;

  void loadSettingsInto(store);

  offs.push(
    safeListen<{ windowLabel?: string }>("config-changed", (p) => {
      if (p?.windowLabel !== label) void loadSettingsInto(store);
    }),
    safeListen("open-settings", () => {
      commands.openSettingsWindow(null, null).catch((e) => console.error("Failed to open settings window:", e));
    }),
    safeListen("open-log-viewer", () => {
      commands.openLogViewerWindow().catch((e) => console.error("Failed to open log viewer window:", e));
    }),
    safeListen<number | string>("local-proxy-port", (port) => {
      storageSet("localProxyPort", String(port));
      window.dispatchEvent(new CustomEvent("local-proxy-port-updated", { detail: port }));
    }),
    safeListen("ai-queue-updated", (snapshot) => {
      queueEventSeen = true;
      store.set({ aiQueue: snapshot });
    }),
    safeListen<{ id?: number } | number>("summary-started", (p) => {
      const id = typeof p === "number" ? p : p?.id;
      if (typeof id === "number") store.set((s) => ({ summaryLoading: [...new Set([...s.summaryLoading, id])] }));
    }),
    safeListen<{ id?: number } | number>("clip-summary-generated", (p) => {
      const id = typeof p === "number" ? p : p?.id;
      if (typeof id === "number") store.set((s) => ({ summaryLoading: s.summaryLoading.filter((x) => x !== id) }));
    }),
  );

  commands.getAiQueueSnapshot().then(
    (r) => {
      // An event that came first is newer than this reply.
      if (r.status === "ok" && !queueEventSeen && !stopped) store.set({ aiQueue: r.data });
    },
    (e) => console.error("Failed to get AI queue snapshot:", e),
  );
  commands.cleanupExpiredCache().then(
    (r) => {
      if (r.status === "error") console.error("Failed to clean up expired cache:", r.error);
    },
    (e) => console.error("Failed to clean up expired cache:", e),
  );

  // The search index is prepared once the model is ready and semantic search is on.
  offs.push(startSearchIndexWork(store));

  // Deep links: the launch link by polling, later ones by event.
  const search = (text: string) => runLibrarySearch(store, text);
  const polling = pollDeepLink(search);
  offs.push(
    safeListen<string>("deep-link-search", (text) => {
      polling.eventArrived();
      if (typeof text === "string") search(text);
    }),
    polling.stop,
  );

  // Notification target: subscribe first, then take what arrived before.
  const openClip = createNotificationOpener(store);
  offs.push(
    safeListen<number>("notification-open-clip", (id) => {
      void openClip(id).then(() =>
        commands.consumePendingNotificationClip().catch((e) => console.error("Failed to consume notification clip:", e)),
      );
    }),
  );
  commands.consumePendingNotificationClip().then(
    (id) => {
      if (id !== null && id !== undefined) void openClip(id);
    },
    (e) => console.error("Failed to consume notification clip:", e),
  );

  // Desktop notifications for new clips and refreshed feeds.
  let refreshInserted = 0;
  let refreshFeeds = 0;
  const notify = (title: string, body: string, clipId: number | null) =>
    commands.sendNotification(title, body, clipId).then(
      (r) => {
        if (r.status === "error") console.error("Failed to send notification:", r.error);
      },
      (e) => console.error("Failed to send notification:", e),
    );
  offs.push(
    safeListen<ClipAddedPayload>("clip-added", (p) => {
      const isNew = p?.isNew === true;
      if (!isNew || store.get().appConfig.notifyOnClipAdded === false) return;
      const id = typeof p.id === "number" ? p.id : null;
      void notify("📌 Clip Saved", p.title || "New clip saved", id);
    }),
    safeListen<{ insertedCount?: number }>("feed-fetched", (p) => {
      const n = Number(p?.insertedCount ?? 0);
      if (n > 0) {
        refreshInserted += n;
        refreshFeeds += 1;
      }
    }),
    safeListen("feed-refresh-complete", () => {
      const n = refreshInserted;
      const m = refreshFeeds;
      refreshInserted = 0;
      refreshFeeds = 0;
      if (n === 0 || store.get().appConfig.notifyOnFeedRefreshed === false) return;
      const body = m <= 1 ? `${n} new article(s) added` : `${n} new article(s) from ${m} feeds`;
      void notify("📰 Feeds Updated", body, null);
    }),
  );
  // Another window's change (or our own settings save) may have flipped the switches.
  const onStorage = () => {
    loadAppSettings().then((app) => store.set({ appConfig: app }), () => {});
  };
  window.addEventListener("storage", onStorage);
  offs.push(() => window.removeEventListener("storage", onStorage));

  return () => {
    stopped = true;
    for (const off of offs) off();
  };
}
