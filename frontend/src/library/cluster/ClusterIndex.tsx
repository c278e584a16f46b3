// The jump index under Read Later in the sidebar: one entry per section of
// the cluster view, each scrolling the list to its section.

import { selectLibraryFilter, useAppState, useAppStore } from "../../main-window/appState";
import type { LibraryRuntime } from "../runtime";
import { clusterViewEnabled } from "../viewState";
import { ClusterGlyph, SCROLL_TO_CLUSTER, useClusterViewModel } from "./ClusteredClipList";
import { Icon } from "../../ui/Icon";
import type { IndexEntry } from "./model";
import { useTranslation } from "../../i18n/i18n";

export type ClusterIndexEntry = IndexEntry;

/** The index entries while the index may show (the cluster view's conditions, any filter). */
export function useClusterIndexEntries(runtime: LibraryRuntime): IndexEntry[] {
  const vm = useClusterViewModel(runtime);
  const enabled = useAppState((s) => clusterViewEnabled({ ...s, libraryFilter: "readLater" }));
  return enabled ? vm.index : [];
}

export function ClusterIndex({ entries }: { runtime: LibraryRuntime; entries: IndexEntry[] }) {
  const app = useAppStore();
  const { t } = useTranslation();
  // the view model names its two fixed entries in English; they are shown translated
  const label = (e: IndexEntry) => (e.id === "new-arrivals" ? t("clusterView.newEntry") : e.id === "others" ? t("clusterView.others") : e.label);
  if (entries.length === 0) return null;
  return (
    <ul className="fl-cluster-index" data-testid="cluster-index">
      {entries.map((e) => (
        <li key={e.id}>
          <button
            type="button"
            className="fl-nav-item"
            onClick={() => {
              if (app.get().libraryFilter !== "readLater") selectLibraryFilter(app, "readLater");
              // the list mounts its sections first when the filter changed
              setTimeout(() => window.dispatchEvent(new CustomEvent(SCROLL_TO_CLUSTER, { detail: { id: e.id } })), 0);
            }}
          >
            {e.icon === "Inbox" || e.icon === "MoreHorizontal" ? <Icon name={e.icon === "Inbox" ? "inbox" : "ellipsis"} size={12} /> : <ClusterGlyph emoji={e.icon} size={12} />}
            <span className="fl-nav-label">{label(e)}</span>
            <span className="fl-badge">{e.count > 999 ? "999+" : e.count}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}
