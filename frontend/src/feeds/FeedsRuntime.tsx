// What the main window runs for the feed views whatever is on screen: the
// feed and folder stores with their listeners, the first loads, the
// switches taken over from the stored view settings, the auto-refresh timer
// and the save-failure dialog.

import { useEffect } from "react";
import { useAppStore } from "../main-window/appState";
import { startAutoRefresh } from "./autoRefresh";
import { FetchFailureDialog } from "./FeedDialogs";
import { configureFeedStore, feedStore } from "./feedStore";
import { folderStore } from "./folderStore";
import { showRefreshNotices } from "./refreshNotice";
import "./feeds.css";

export function FeedsRuntime() {
  const appStore = useAppStore();
  useEffect(() => {
    configureFeedStore({ feedViewShown: () => appStore.get().mode === "feeds" });
    const store = feedStore();
    const folders = folderStore();
    store.start();
    folders.start();
    void store.loadFeeds();
    void folders.load();
    // the stored switches arrive with the view settings
    let synced = false;
    const sync = () => {
      const s = appStore.get();
      if (synced || !s.appConfigLoaded) return;
      synced = true;
      store.setUnreadOnly(s.uiConfig.isUnreadOnly);
      store.setFiltersEnabled(s.uiConfig.isFiltersEnabled);
    };
    sync();
    const offSync = appStore.subscribe(sync);
    const stopTimer = startAutoRefresh(
      () => store.refreshAll(),
      (report) => showRefreshNotices(report, true),
    );
    return () => {
      offSync();
      stopTimer();
    };
  }, [appStore]);
  return <FetchFailureDialog />;
}
