// The Read Later list drawn as topic sections: new arrivals on top, one
// section per cluster, then the others; "Apply Updates" takes a newer
// result waiting behind the one on screen.

import { useEffect, useMemo, useRef, type MouseEvent } from "react";
import type { Clip, ClipWithAccessTime } from "../../ipc/types";
import { useTranslation } from "../../i18n/i18n";
import { formatShortcut, isMod } from "../../keyboard/keyboard";
import { useKeyHandler } from "../../keyboard/useKeyHandler";
import { useAppState, useAppStore } from "../../main-window/appState";
import { Icon, iconFor, useIconTable } from "../../ui/Icon";
import { useSmallStore } from "../../feeds/smallStore";
import { ClipRow } from "../ClipRow";
import type { LibraryRuntime } from "../runtime";
import { applyClick } from "../selection";
import { buildViewModel, clusterIcon, type ClusterViewModel } from "./model";
import { jobState } from "../../ai/queueView";

export const SCROLL_TO_CLUSTER = "farrowlune:scroll-to-cluster";
const MORE_PX = 800;

export function ClusterGlyph({ emoji, size = 14 }: { emoji: string; size?: number }) {
  // Whether the name is an icon at all is known once the icon table is in.
  const tableLoaded = useIconTable();
  if (!tableLoaded) return <svg aria-hidden="true" width={size} height={size} />;
  const icon = clusterIcon(emoji, (name) => Boolean(iconFor(name)));
  if (icon.kind === "icon") return <Icon name={icon.name} size={size} />;
  if (icon.kind === "default") return <Icon name="Circle" size={size} className="fl-muted" />;
  if (icon.kind === "text") return <span aria-hidden="true">{icon.text}</span>;
  return null;
}

export function useClusterViewModel(runtime: LibraryRuntime): ClusterViewModel {
  const s = useSmallStore(runtime.clustering.state, (x) => x);
  return useMemo(() => buildViewModel(s.applied, s.readLaterIds, s.newClipIds, s.removedIds), [s.applied, s.readLaterIds, s.newClipIds, s.removedIds]);
}

/** The clips in display order, each once: new arrivals, cluster members, others. */
export function displayOrder(vm: ClusterViewModel, readLater: readonly number[]): number[] {
  const rl = new Set(readLater);
  const out: number[] = [];
  const seen = new Set<number>();
  const push = (id: number) => {
    if (!seen.has(id)) {
      seen.add(id);
      out.push(id);
    }
  };
  vm.newArrivals.forEach(push);
  for (const c of vm.clusters) for (const id of c.members) if (rl.has(id)) push(id);
  vm.others.forEach(push);
  return out;
}

function asRow(c: Clip, score: number | undefined): ClipWithAccessTime {
  return { tags: [], snippet: null, similarityScore: null, matchSource: null, keywordRank: null, accessedAt: c.readLaterAt ?? c.updatedAt, ...c, interestScore: score ?? c.interestScore } as ClipWithAccessTime;
}

export function ClusteredClipList({ runtime }: { runtime: LibraryRuntime }) {
  const { t } = useTranslation();
  const app = useAppStore();
  const clustering = runtime.clustering;
  const st = useSmallStore(clustering.state, (x) => x);
  const vm = useClusterViewModel(runtime);
  const selectedId = useAppState((s) => s.selectedClipId);
  const multi = useAppState((s) => s.multiSelection);
  const aiQueue = useAppState((s) => s.aiQueue);
  const progressOn = useAppState((s) => s.appConfig.enableReadingProgress !== false);
  const thumbnails = useAppState((s) => s.appConfig.showArticleThumbnails === true);
  const mode = useAppState((s) => s.mode);
  const scrollRef = useRef<HTMLDivElement>(null);
  const anchor = useRef<number | null>(null);

  const order = useMemo(() => displayOrder(vm, st.readLaterIds), [vm, st.readLaterIds]);
  const loaded = order.filter((id) => id in st.clips);
  const multiSet = new Set(multi);

  useEffect(() => clustering.noteNewArrivals(vm.newArrivals), [clustering, vm.newArrivals]);
  useEffect(() => void clustering.loadClips(order), [clustering, order]);
  // again after a newer result replaced the scores: the clips it left out are asked for
  useEffect(() => clustering.scoreMissing(loaded), [clustering, loaded.join(","), st.itemScores]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const on = (e: Event) => {
      const id = (e as CustomEvent<{ id: string }>).detail?.id;
      if (!id) return;
      scrollRef.current?.querySelector(`[id="${CSS.escape(id)}"]`)?.scrollIntoView({ block: "start" });
    };
    window.addEventListener(SCROLL_TO_CLUSTER, on);
    return () => window.removeEventListener(SCROLL_TO_CLUSTER, on);
  }, []);

  const clusteringJobs = jobState(aiQueue, ["clustering"]);
  const queueState = clusteringJobs === "planned" ? "queued" : clusteringJobs;
  const running = queueState === "running" || st.isAnalyzing;
  const queued = queueState === "queued" || st.isQueued;
  const status = queueState === "running" ? t("clusterView.analyzingStatus") : queued ? t("clusterView.queuedStatus") : st.isAnalyzing ? t("clusterView.analyzingStatus") : null;
  const canApply = st.pending !== null && !running && !queued;

  useKeyHandler(
    (e) => {
      if (canApply && isMod(e) && !e.shiftKey && !e.altKey && e.key.toLowerCase() === "r") {
        clustering.applyUpdates();
        return true;
      }
      return false;
    },
    { enabled: mode === "library" && canApply },
  );

  const onScroll = () => {
    const el = scrollRef.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight < MORE_PX) void clustering.loadClips(order);
  };
  const onRowClick = (id: number, e: MouseEvent) => {
    const next = applyClick({ selected: selectedId, multi, anchor: anchor.current }, loaded, id, { toggle: isMod(e.nativeEvent as unknown as KeyboardEvent), range: e.shiftKey });
    anchor.current = next.anchor;
    app.set({ selectedClipId: next.selected, multiSelection: next.multi });
  };

  const row = (id: number) => {
    const c = st.clips[id];
    if (!c) return null;
    return (
      <ClipRow
        key={id}
        clip={asRow(c, st.itemScores[String(id)])}
        selected={id === selectedId}
        inMulti={multiSet.has(id)}
        searching={false}
        showThumbnails={thumbnails}
        showProgress={progressOn}
        showSummary={false}
        highlights={null}
        onClick={(e) => onRowClick(id, e)}
        onContextMenu={(e) => e.preventDefault()}
      />
    );
  };
  const section = (key: string, elementId: string, head: React.ReactNode, ids: number[]) => {
    const shown = ids.filter((id) => id in st.clips);
    if (shown.length === 0) return null;
    return (
      <section key={key} id={elementId} data-testid={`cluster-section-${elementId}`}>
        <div className="fl-cluster-section-head">
          {head}
          <span className="fl-muted">{shown.length}</span>
        </div>
        {shown.map(row)}
      </section>
    );
  };

  return (
    <div className="fl-clip-scroll" ref={scrollRef} onScroll={onScroll} data-testid="cluster-list" role="listbox" aria-multiselectable="true" aria-label={t("libraryList.readLater")}>
      <div className="fl-cluster-status">
        {/* the list's own header above already names Read Later */}
        <span className="fl-muted">{t("clusterView.items", { count: order.length })}</span>
        <span className="fl-spacer" />
        {status && <span className="fl-muted">{status}</span>}
        {canApply && (
          <button type="button" className="fl-button fl-button-small fl-button-primary" onClick={() => clustering.applyUpdates()}>
            {t("common.applyUpdatesWithShortcut", { shortcut: formatShortcut(["Mod", "R"]) })}
          </button>
        )}
      </div>
      {(running || queued) && <div className="fl-progress fl-progress-line" aria-hidden="true" />}
      {st.error && (
        <div className="fl-list-error" role="alert">
          <p>{t("clusterView.updateFailed")}</p>
          <p className="fl-muted">{st.error}</p>
          <button type="button" className="fl-button fl-button-small" onClick={() => void clustering.request(false)}>
            {t("common.retry")}
          </button>
        </div>
      )}
      {!st.error && st.isLoading && !st.applied && <p className="fl-muted fl-list-empty">{t("clusterView.analyzing")}</p>}
      {!st.isLoading && order.length === 0 && !st.error && (
        <div className="fl-list-empty">
          <p>{t("clusterView.emptyTitle")}</p>
          <p className="fl-muted">{t("clusterView.emptyDescription")}</p>
        </div>
      )}
      {section(
        "new",
        "new-arrivals",
        <>
          <Icon name="Inbox" size={13} /> {t("clusterView.newArrivals")} <span className="fl-badge">{t("common.new")}</span>
        </>,
        vm.newArrivals,
      )}
      {vm.clusters.map((c) =>
        section(
          c.id,
          `cluster-${c.id}`,
          <>
            <ClusterGlyph emoji={c.emoji} size={13} /> {c.label}
            {c.description && <span className="fl-muted" title={c.description}>— {c.description}</span>}
          </>,
          c.members.filter((id) => st.readLaterIds.includes(id) || st.newClipIds.includes(id)),
        ),
      )}
      {section(
        "others",
        "others",
        <>
          <Icon name="ellipsis" size={13} /> {t("clusterView.others")}
        </>,
        vm.others,
      )}
      {order.length > 0 && loaded.length === order.length && <p className="fl-muted fl-list-end">{t("libraryList.endOfList")}</p>}
    </div>
  );
}
