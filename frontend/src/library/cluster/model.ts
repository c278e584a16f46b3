// The cluster view's rules over a clustering result: when two results say
// the same, which clips a result mentions, and what the list and the
// sidebar index draw from the result, the Read Later ids and the clips
// added or taken away since.

import type { ClusterNode, ClusteringResult } from "../../ipc/types";

interface Normal {
  id: string;
  label: string;
  emoji: string;
  description: string;
  itemIds: number[];
  others: number[] | null;
  children: Normal[] | null;
}

const ids = (list: readonly number[] | null | undefined): number[] => [...new Set((list ?? []).map(Number))].sort((a, b) => a - b);
const byId = (a: Normal, b: Normal) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

function normal(c: ClusterNode, depth: number): Normal {
  const others = ids(c.others);
  return {
    id: String(c.id),
    label: String(c.label ?? ""),
    emoji: String(c.emoji ?? ""),
    description: String(c.description ?? ""),
    itemIds: ids(c.itemIds),
    others: others.length > 0 ? others : null,
    children: depth === 0 && c.children?.length ? c.children.map((x) => normal(x, 1)).sort(byId) : null,
  };
}

/** Equal when clusters, members, children and others agree (order, scores and usage aside). */
export function sameClustering(a: ClusteringResult, b: ClusteringResult): boolean {
  const n = (r: ClusteringResult) => JSON.stringify({ clusters: (r.clusters ?? []).map((c) => normal(c, 0)).sort(byId), others: ids(r.others) });
  return n(a) === n(b);
}

/** Every clip id a result names, at any level. */
export function mentionedIds(r: ClusteringResult | null): Set<number> {
  const out = new Set<number>();
  if (!r) return out;
  const walk = (c: ClusterNode) => {
    for (const id of c.itemIds ?? []) out.add(Number(id));
    for (const id of c.others ?? []) out.add(Number(id));
    for (const child of c.children ?? []) walk(child);
  };
  for (const c of r.clusters ?? []) walk(c);
  for (const id of r.others ?? []) out.add(Number(id));
  return out;
}

export interface DisplayCluster {
  id: string;
  label: string;
  emoji: string;
  description: string;
  members: number[];
}

export interface IndexEntry {
  id: string;
  label: string;
  icon: string;
  count: number;
}

export interface ClusterViewModel {
  clusters: DisplayCluster[];
  others: number[];
  newArrivals: number[];
  index: IndexEntry[];
}

/** What the view draws: the result less the removed and new clips, and where the rest go. */
export function buildViewModel(result: ClusteringResult | null, readLater: readonly number[], newIds: readonly number[], removedIds: readonly number[]): ClusterViewModel {
  const removed = new Set(removedIds);
  // A new clip the result already names (saved again) stays where the result
  // puts it: it is no new arrival, and taking it out would hide it.
  const visible = (id: number) => !removed.has(id);
  const rl = new Set([...readLater, ...newIds.filter((id) => !readLater.includes(id))]);
  const clusters: DisplayCluster[] = [];
  for (const c of result?.clusters ?? []) {
    const show = c.children && c.children.length > 0 ? c.children.map((ch) => ({ ...ch, description: ch.description?.trim() ? ch.description : c.description })) : [c];
    for (const d of show) {
      clusters.push({ id: String(d.id), label: String(d.label ?? ""), emoji: String(d.emoji ?? ""), description: String(d.description ?? ""), members: (d.itemIds ?? []).map(Number).filter(visible) });
    }
  }
  const members = new Set(clusters.flatMap((c) => c.members));
  const others: number[] = [];
  const take = (id: number) => {
    if (!visible(id) || members.has(id) || !rl.has(id) || others.includes(id)) return;
    others.push(id);
  };
  for (const c of result?.clusters ?? []) {
    if (c.children && c.children.length > 0) {
      for (const ch of c.children) for (const id of ch.others ?? []) take(Number(id));
      for (const id of c.itemIds ?? []) take(Number(id));
    }
    for (const id of c.others ?? []) take(Number(id));
  }
  for (const id of result?.others ?? []) take(Number(id));
  const mentioned = mentionedIds(result);
  for (const id of readLater) if (!mentioned.has(id) && removed.has(id) && !others.includes(id)) others.push(id);
  const newArrivals = [...rl].filter((id) => !mentioned.has(id) && !removed.has(id));
  const index: IndexEntry[] = [];
  if (newArrivals.length > 0) index.push({ id: "new-arrivals", label: "New", icon: "Inbox", count: newArrivals.length });
  for (const c of clusters) {
    const count = c.members.filter((id) => rl.has(id)).length;
    if (count > 0) index.push({ id: `cluster-${c.id}`, label: c.label, icon: c.emoji, count });
  }
  if (others.length > 0) index.push({ id: "others", label: "Others", icon: "MoreHorizontal", count: others.length });
  return { clusters, others, newArrivals, index };
}

const ICON_WORDS = new Map<string, string>(Object.entries({
  extension: "Puzzle",
  addon: "Puzzle",
  plugin: "Puzzle",
  document: "FileText",
  article: "FileText",
  paper: "FileText",
  page: "File",
  web: "Globe",
  website: "Globe",
  internet: "Globe",
  ai: "Sparkles",
  intelligence: "Brain",
  bot: "Bot",
  robot: "Bot",
  tool: "Wrench",
  tools: "Hammer",
  tech: "Cpu",
  technology: "Cpu",
  movie: "Film",
  video: "Video",
  game: "Gamepad2",
  crypto: "Bitcoin",
  frontend: "LayoutTemplate",
  backend: "Server",
  mobile: "Smartphone",
  app: "AppWindow",
  design: "Palette",
  law: "Scale",
  legal: "Scale",
  finance: "CircleDollarSign",
  money: "CircleDollarSign",
  business: "Briefcase",
}));

export type ClusterIcon = { kind: "icon"; name: string } | { kind: "default" } | { kind: "text"; text: string } | { kind: "none" };

/** How a cluster's "emoji" is drawn: an icon name, a dimmed default, a real emoji, or nothing. */
export function clusterIcon(emoji: string, isIcon: (name: string) => boolean): ClusterIcon {
  const mapped = ICON_WORDS.get(emoji.trim().toLowerCase()) ?? emoji.trim();
  if (mapped && isIcon(mapped)) return { kind: "icon", name: mapped };
  if (!emoji.trim()) return { kind: "none" };
  // eslint-disable-next-line no-control-regex
  if (/^[\x00-\x7f]*$/.test(emoji)) return { kind: "default" };
  return { kind: "text", text: emoji };
}
