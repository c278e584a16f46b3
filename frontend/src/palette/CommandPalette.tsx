import { useEffect, useMemo, useState } from "react";
import { commands } from "../ipc/bridge";
import { formatShortcut } from "../keyboard/keyboard";
import { useTheme } from "../theme/ThemeProvider";
import { Icon } from "../ui/Icon";
import { appStore, runLibrarySearch, selectLibraryFilter, selectLibraryTag, switchMode, type AppStore, type SelectedTag } from "../main-window/appState";
import { Palette, type PaletteEntry } from "./Palette";
import { feedStore } from "../feeds/feedStore";
import { showRefreshNotices } from "../feeds/refreshNotice";

export interface PaletteActions {
  openShortcuts(): void;
  toggleZen(): void;
}

export function CommandPalette({ onClose, actions, store = appStore }: { onClose(): void; actions: PaletteActions; store?: AppStore }) {
  const [query, setQuery] = useState("");
  const [tags, setTags] = useState<SelectedTag[]>([]);
  const { effectiveMode, setMode } = useTheme();

  useEffect(() => {
    commands.getAllTags(null, null, null, null).then(
      (r) => {
        if (r.status === "ok") setTags(r.data.filter((t) => typeof t.id === "number" && t.name).map((t) => ({ id: t.id, name: t.name })));
      },
      () => {},
    );
  }, []);

  const entries = useMemo<PaletteEntry[]>(() => {
    const done = (fn: () => void) => () => {
      fn();
      onClose();
    };
    const list: PaletteEntry[] = [
      { id: "nav-read-later", group: "Navigation", label: "Read Later", hint: "G I", keywords: ["gi", "gr", "later", "inbox"], icon: <Icon name="clock" size={16} />, run: done(() => selectLibraryFilter(store, "readLater")) },
      { id: "nav-starred", group: "Navigation", label: "Starred", hint: "G S", keywords: ["gs", "star", "favorite"], icon: <Icon name="star" size={16} />, run: done(() => selectLibraryFilter(store, "starred")) },
      { id: "nav-archived", group: "Navigation", label: "Archived", hint: "G A", keywords: ["ga", "archive"], icon: <Icon name="archive" size={16} />, run: done(() => selectLibraryFilter(store, "archived")) },
      { id: "nav-feeds", group: "Navigation", label: "Feeds", hint: formatShortcut(["Mod", "2"]), keywords: ["rss", "subscriptions"], icon: <Icon name="rss" size={16} />, run: done(() => switchMode(store, "feeds")) },
      {
        id: "act-refresh", group: "Actions", label: "Refresh Feeds", hint: formatShortcut(["Mod", "R"]), keywords: ["reload", "update", "fetch"], icon: <Icon name="refresh-cw" size={16} />,
        run: done(() => {
          switchMode(store, "feeds");
          void feedStore().refreshAll().then((r) => showRefreshNotices(r, true));
        }),
      },
      { id: "act-shortcuts", group: "Actions", label: "Show Keyboard Shortcuts", hint: "?", keywords: ["help", "keys", "keyboard"], icon: <Icon name="keyboard" size={16} />, run: done(actions.openShortcuts) },
      {
        id: "act-settings", group: "Actions", label: "Open Settings", hint: formatShortcut(["Mod", ","]), keywords: ["preferences", "config"], icon: <Icon name="settings" size={16} />,
        run: done(() => {
          commands.openSettingsWindow(null, null).catch((e) => console.error("Failed to open settings window:", e));
        }),
      },
      { id: "act-zen", group: "Actions", label: "Toggle Zen Mode", hint: `${formatShortcut(["Mod", "K"])} Z`, keywords: ["focus", "zen", "distraction"], icon: <Icon name="maximize" size={16} />, run: done(actions.toggleZen) },
      {
        id: "act-theme", group: "Actions", label: effectiveMode === "dark" ? "Switch to Light Mode" : "Switch to Dark Mode", keywords: ["theme", "appearance", "dark", "light"],
        icon: <Icon name={effectiveMode === "dark" ? "sun" : "moon"} size={16} />,
        run: done(() => setMode(effectiveMode === "dark" ? "light" : "dark")),
      },
      ...tags.map((tag) => ({
        id: `tag-${tag.id}`, group: "Tags", label: tag.name, keywords: ["tag"], icon: <Icon name="tag" size={16} />,
        run: done(() => selectLibraryTag(store, tag)),
      })),
    ];
    const q = query.trim();
    if (q) {
      list.push({
        id: "deep-search", group: "Deep Search", label: `search for "${q}"`, hint: "ENTER", always: true, icon: <Icon name="search" size={16} />,
        run: done(() => runLibrarySearch(store, q)),
      });
    }
    return list;
  }, [tags, query, effectiveMode, setMode, actions, onClose, store]);

  return (
    <Palette
      title="Command palette"
      placeholder="Search commands, filters, tags..."
      emptyText="No results found."
      hint="Broaden your search or select a command."
      entries={entries}
      onClose={onClose}
      query={query}
      onQueryChange={setQuery}
    />
  );
}
