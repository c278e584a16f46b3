// What a library request asks for: the filter word, the scopes, and the
// search mode the list settles on (keyword whenever meaning-based search
// cannot serve the query yet).

import type { GetClipsTimelineArgs, FilterCountsConfig, SearchMode, SearchSortOrder, TimelineSortOrder, SortDirection } from "../ipc/types";
import type { LibraryFilter, SelectedTag } from "../main-window/appState";

export const PAGE_SIZE = 30;

/** Unicode White_Space, as the core trims saved-search texts. */
const WHITE_SPACE = "[\\t-\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]";
const LEADING = new RegExp(`^${WHITE_SPACE}+`, "u");
const TRAILING = new RegExp(`${WHITE_SPACE}+$`, "u");

export function trimWhiteSpace(text: string): string {
  return text.replace(LEADING, "").replace(TRAILING, "");
}

/** The query as semantic search trims it (white space and U+FEFF). */
function trimSemanticQuery(text: string): string {
  return text.replace(new RegExp(`^(?:${WHITE_SPACE}|\\ufeff)+`, "u"), "").replace(new RegExp(`(?:${WHITE_SPACE}|\\ufeff)+$`, "u"), "");
}

const DOMAIN_PART = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;

function looksLikeDomain(token: string): boolean {
  const parts = token.split(".");
  if (parts.length < 2) return false;
  const last = parts[parts.length - 1];
  if (last.length < 2 || !/^[A-Za-z]+$/.test(last)) return false;
  return parts.every((p) => DOMAIN_PART.test(p));
}

/** Whether a query is fit for search by meaning (the core's rules, Unicode letters for step 1). */
export function isSemanticQueryEligible(query: string): boolean {
  const q = trimSemanticQuery(query);
  if (!/\p{L}/u.test(q)) return false;
  if (q.includes("://")) return false;
  if (q.slice(0, 4).toLowerCase() === "www.") return false;
  if (/[#&/=?@\\_]/.test(q)) return false;
  for (const token of q.split(new RegExp(`${WHITE_SPACE}+`, "u"))) {
    if (!token) continue;
    const ascii = [...token].filter((c) => c.charCodeAt(0) < 128).length;
    if (ascii >= 16 && /^[0-9a-fA-F]+$/.test(token)) return false;
    if (ascii >= 12 && /[A-Za-z]/.test(token) && /[0-9]/.test(token)) return false;
    if (looksLikeDomain(token)) return false;
  }
  return true;
}

/** The mode a request is sent with: keyword unless semantic search is allowed, fits the query and the index is ready. */
export function effectiveSearchMode(chosen: SearchMode, query: string, semanticEnabled: boolean, indexReady: boolean): SearchMode {
  if (chosen === "keyword" || !semanticEnabled || !indexReady || !isSemanticQueryEligible(query)) return "keyword";
  return chosen;
}

export function filterWord(filter: LibraryFilter): string {
  switch (filter) {
    case "starred":
      return "starred";
    case "archived":
      return "archived";
    case "highlighted":
      return "highlighted";
    case "all":
      return "all";
    default:
      return "read_later";
  }
}

export interface TimelineQuery {
  filter: LibraryFilter;
  tag: SelectedTag | null;
  searching: boolean;
  query: string;
  targets: string[];
  chosenMode: SearchMode;
  searchSortOrder: SearchSortOrder;
  sortOrder: TimelineSortOrder;
  direction: SortDirection;
  threshold: number | null;
  semanticEnabled: boolean;
  indexReady: boolean;
}

/** Null: nothing to ask (searching with an empty query). */
export function timelineArgs(q: TimelineQuery, offset: number): GetClipsTimelineArgs | null {
  const hasQuery = q.searching && q.query.trim().length > 0;
  if (q.searching && !hasQuery) return null;
  return {
    filter: filterWord(q.filter),
    tagId: q.tag?.id ?? null,
    searchQuery: hasQuery ? q.query : null,
    searchTargets: q.searching ? [...q.targets] : null,
    semanticSearchThreshold: q.threshold,
    searchMode: hasQuery ? effectiveSearchMode(q.chosenMode, q.query, q.semanticEnabled, q.indexReady) : null,
    searchSortOrder: hasQuery ? q.searchSortOrder : null,
    sortOrder: q.sortOrder,
    sortDirection: q.direction,
    limit: PAGE_SIZE,
    offset,
  };
}

/** The filter counts' request: scopes sorted, search fields only while a query is present. */
export function filterCountsConfig(q: TimelineQuery): FilterCountsConfig {
  const hasQuery = q.searching && q.query.trim().length > 0;
  return {
    searchQuery: hasQuery ? q.query : null,
    tagId: null,
    semanticSearchThreshold: q.threshold,
    searchMode: hasQuery ? effectiveSearchMode(q.chosenMode, q.query, q.semanticEnabled, q.indexReady) : null,
    searchSortOrder: hasQuery ? q.searchSortOrder : null,
    searchTargets: hasQuery ? [...q.targets].sort() : null,
  };
}

/** The search arguments of `get_all_tags` while a query is present, else nulls. */
export function tagSearchArgs(q: TimelineQuery): [string | null, number | null, string | null, string[] | null] {
  const hasQuery = q.searching && q.query.trim().length > 0;
  if (!hasQuery) return [null, null, null, null];
  return [q.query, q.threshold, effectiveSearchMode(q.chosenMode, q.query, q.semanticEnabled, q.indexReady), [...q.targets]];
}

export function isIndexNotReady(error: string): boolean {
  return error.includes("LIBRARY_SEARCH_INDEX_NOT_READY");
}

/**
 * A damaged database file. The core's own timeline reply words it
 * "disk image malformed"; raw database errors say "database disk image is
 * malformed". Both mean the same to the user.
 */
export function isMalformedDatabase(error: string): boolean {
  const e = error.toLowerCase();
  return e.includes("database disk image is malformed") || e.includes("disk image malformed");
}
