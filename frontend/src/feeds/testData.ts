// Records for the feed views' tests.

import type { Feed, FeedItem } from "../ipc/types";

export function feed(id: number, over: Partial<Feed> = {}): Feed {
  return {
    id,
    url: `https://example.com/${id}.xml`,
    title: `Feed ${id}`,
    siteUrl: null,
    iconUrl: null,
    lastFetchedAt: null,
    createdAt: 1,
    isEnabled: true,
    unreadCount: 0,
    searchHitCount: null,
    folderId: null,
    ...over,
  };
}

export function item(id: number, over: Partial<FeedItem> = {}): FeedItem {
  return {
    id,
    feedId: 1,
    guid: `g${id}`,
    url: `https://example.com/a/${id}`,
    title: `Item ${id}`,
    summary: null,
    publishedAt: 1_700_000_000 - id * 60,
    fetchedAt: 1_700_000_000,
    isRead: false,
    clipId: null,
    ...over,
  };
}
