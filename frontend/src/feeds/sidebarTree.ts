// The sidebar's folder tree: order, visibility and badges, computed from the
// feed list, the folders and the switches. Pure, so the rules can be read
// (and tested) apart from the view.

import type { Feed, FeedFolder } from "../ipc/types";

const collator = new Intl.Collator("ja", { numeric: true, sensitivity: "base" });

/** Names compared as the sidebar shows them: numbers by value, case and accents ignored, then by id. */
export function compareNamed(a: { name: string; id: number }, b: { name: string; id: number }): number {
  return collator.compare(a.name, b.name) || a.id - b.id;
}

export function comparePatterns(a: string, b: string): number {
  return collator.compare(a, b);
}

export function feedLabel(feed: Feed): string {
  if (feed.title) return feed.title;
  try {
    const host = new URL(feed.url).hostname;
    if (host) return host;
  } catch {
    // not a URL: the address itself
  }
  return feed.url;
}

function byTitle(a: Feed, b: Feed): number {
  return compareNamed({ name: a.title ?? "", id: a.id }, { name: b.title ?? "", id: b.id });
}

export interface BadgeContext {
  searching: boolean;
  filtersOn: boolean;
  filteredCounts: Record<number, number>;
}

/** A feed's badge count: search hits while searching, else the filtered count while the rules are on, else unread. */
export function feedBadge(feed: Feed, ctx: BadgeContext): number {
  if (ctx.searching && feed.searchHitCount !== null && feed.searchHitCount !== undefined) return feed.searchHitCount;
  // while searching the rules count as off
  if (ctx.filtersOn && !ctx.searching) return ctx.filteredCounts[feed.id] ?? 0;
  return feed.unreadCount;
}

/** The text of a badge, or null when none is shown. */
export function badgeText(n: number): string | null {
  if (!(n > 0)) return null;
  return n > 999 ? "999+" : String(n);
}

export interface FolderNode {
  folder: FeedFolder;
  feeds: Feed[];
  unreadCount: number;
  searchHitCount: number;
  feedCount: number;
  badge: number;
}

export interface FeedTree {
  folders: FolderNode[];
  rootFeeds: Feed[];
  /** Feed ids folder by folder, then the feeds without a folder: the order the item list groups by. */
  feedOrder: number[];
  allBadge: number;
}

export interface TreeOptions extends BadgeContext {
  unreadOnly: boolean;
}

/** Builds the tree; hidden rows are left out, `feedOrder` covers every feed. */
export function buildFeedTree(feeds: Feed[], folders: FeedFolder[], opts: TreeOptions): FeedTree {
  const known = new Set(folders.map((f) => f.id));
  const sortedFolders = [...folders].sort((a, b) => compareNamed(a, b));
  const inFolder = new Map<number, Feed[]>();
  const root: Feed[] = [];
  for (const f of feeds) {
    if (f.folderId !== null && known.has(f.folderId)) {
      const list = inFolder.get(f.folderId) ?? [];
      list.push(f);
      inFolder.set(f.folderId, list);
    } else {
      root.push(f);
    }
  }
  const badgeOf = (f: Feed) => feedBadge(f, opts);
  const feedVisible = (f: Feed) => {
    if (opts.searching) return badgeOf(f) > 0;
    if (opts.unreadOnly) return f.unreadCount > 0 && badgeOf(f) > 0;
    return true;
  };
  const feedOrder: number[] = [];
  const nodes: FolderNode[] = [];
  for (const folder of sortedFolders) {
    const all = (inFolder.get(folder.id) ?? []).sort(byTitle);
    for (const f of all) feedOrder.push(f.id);
    const unreadCount = all.reduce((n, f) => n + f.unreadCount, 0);
    const searchHitCount = all.reduce((n, f) => n + (f.searchHitCount ?? 0), 0);
    const badge = opts.searching
      ? searchHitCount
      : opts.filtersOn
        ? all.reduce((n, f) => n + (opts.filteredCounts[f.id] ?? 0), 0)
        : unreadCount;
    let visible = true;
    if (opts.searching) visible = searchHitCount > 0;
    else if (opts.unreadOnly && all.length > 0) visible = badge > 0;
    if (!visible) continue;
    nodes.push({ folder, feeds: all.filter(feedVisible), unreadCount, searchHitCount, feedCount: all.length, badge });
  }
  const rootSorted = root.sort(byTitle);
  for (const f of rootSorted) feedOrder.push(f.id);
  const allBadge = feeds.reduce((n, f) => n + Math.max(0, badgeOf(f)), 0);
  return { folders: nodes, rootFeeds: rootSorted.filter(feedVisible), feedOrder, allBadge };
}

/** The feed order sent with a grouped list: all feeds, or one folder's. */
export function scopeFeedOrder(feeds: Feed[], folders: FeedFolder[], folderId: number | null): number[] {
  const tree = buildFeedTree(feeds, folders, { searching: false, filtersOn: false, filteredCounts: {}, unreadOnly: false });
  if (folderId === null) return tree.feedOrder;
  const inIt = new Set(feeds.filter((f) => f.folderId === folderId).map((f) => f.id));
  return tree.feedOrder.filter((id) => inIt.has(id));
}
