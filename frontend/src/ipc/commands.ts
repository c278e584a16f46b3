// Generated from the core's command catalogue by `scripts/gen-bindings`. Do not edit.

import { invoke, type Channel } from "./core";
import type {
  AiQueueSnapshot,
  AiUsageStats,
  AppConfig,
  AppInfo,
  BrowserProfile,
  ChatMessage,
  Clip,
  ClipSaveResult,
  ClipSearchResult,
  ClipSearchResultWithAccess,
  ClipWithAccessTime,
  ClipsDailyActivity,
  ClusteringDebugOverrides,
  ClusteringDebugResult,
  ClusteringResult,
  ContentStats,
  CreateLibrarySavedSearchInput,
  CreateLibrarySavedSearchResult,
  DailyActivity,
  DailyAiUsage,
  DbDebugStats,
  DeleteTagWithSavedSearchesResult,
  DiscoveredFeed,
  EmbeddingStats,
  Feed,
  FeedFilterRule,
  FeedFolder,
  FeedItem,
  FeedItemCountByFeed,
  FeedItemWithScore,
  FeedPreviewResult,
  FilterCounts,
  FilterCountsConfig,
  FilteredFeedCount,
  ForceRecalculateResult,
  GetAllFeedItemsArgs,
  GetClipsTimelineArgs,
  GetFeedItemsArgs,
  GetFolderFeedItemsArgs,
  Highlight,
  HighlightContext,
  HighlightWithSource,
  ImportStats,
  InstalledBrowser,
  LibrarySavedSearch,
  LibrarySearchIndexStatus,
  LlmConfig,
  LlmProvider,
  LogAiUsageArgs,
  MarkAllReadArgs,
  McpStdioConfig,
  OEmbedResponse,
  OpmlFeed,
  OpmlImportReport,
  OpmlParseResult,
  Perspective,
  ProfileDirtyStatus,
  ReadingProgress,
  RefreshReport,
  SaveFeedItemAsClipArgs,
  ScoreExplanation,
  ScoredClip,
  ScoredFeedItem,
  StartupMode,
  SyncResultResponse,
  Tag,
  TagDeleteImpact,
  TagWithCount,
  TokenUsageStats,
  TopicCount,
  UiConfig,
  UiConfigPatchError,
  UpdateLibrarySavedSearchInput,
  WebpageContent,
  WeeklyConsumption,
} from "./types";

export type Result<T, E> =
  | { status: "ok"; data: T }
  | { status: "error"; error: E };

async function fallible<T, E>(call: Promise<T>): Promise<Result<T, E>> {
  try {
    return { status: "ok", data: await call };
  } catch (e) {
    // A script error is a failure of the bridge, not a value from the core.
    if (e instanceof Error) throw e;
    return { status: "error", error: e as E };
  }
}

export const commands = {
  getStartupMode(): Promise<StartupMode> {
    return invoke<StartupMode>("get_startup_mode");
  },
  setTrayVisibility(visible: boolean): Promise<null> {
    return invoke<null>("set_tray_visibility", { visible });
  },
  openDataFolder(): Promise<null> {
    return invoke<null>("open_data_folder");
  },
  getAppDataDir(): Promise<Result<string, string>> {
    return fallible(invoke<string>("get_app_data_dir"));
  },
  isDevMode(): Promise<boolean> {
    return invoke<boolean>("is_dev_mode");
  },
  consumePendingDeepLink(): Promise<string | null> {
    return invoke<string | null>("consume_pending_deep_link");
  },
  saveSecret(key: string, value: string): Promise<Result<null, string>> {
    return fallible(invoke<null>("save_secret", { key, value }));
  },
  getSecret(key: string): Promise<Result<string, string>> {
    return fallible(invoke<string>("get_secret", { key }));
  },
  deleteSecret(key: string): Promise<Result<null, string>> {
    return fallible(invoke<null>("delete_secret", { key }));
  },
  sendNotification(title: string, body: string, clipId: number | null): Promise<Result<null, string>> {
    return fallible(invoke<null>("send_notification", { title, body, clipId }));
  },
  consumePendingNotificationClip(): Promise<number | null> {
    return invoke<number | null>("consume_pending_notification_clip");
  },
  getRecentLogs(lines: number | null): Promise<Result<string[], string>> {
    return fallible(invoke<string[]>("get_recent_logs", { lines }));
  },
  openLogFolder(): Promise<Result<null, string>> {
    return fallible(invoke<null>("open_log_folder"));
  },
  writeTestLog(): Promise<Result<null, string>> {
    return fallible(invoke<null>("write_test_log"));
  },
  resetDatabase(): Promise<Result<null, string>> {
    return fallible(invoke<null>("reset_database"));
  },
  openSettingsWindow(tab: string | null, expand: string | null): Promise<null> {
    return invoke<null>("open_settings_window", { tab, expand });
  },
  openLogViewerWindow(): Promise<null> {
    return invoke<null>("open_log_viewer_window");
  },
  openStatisticsWindow(): Promise<null> {
    return invoke<null>("open_statistics_window");
  },
  getAppConfig(): Promise<AppConfig> {
    return invoke<AppConfig>("get_app_config");
  },
  saveAppConfig(config: AppConfig): Promise<Result<null, string>> {
    return fallible(invoke<null>("save_app_config", { config }));
  },
  getUiConfig(): Promise<string | null> {
    return invoke<string | null>("get_ui_config");
  },
  saveUiConfig(config: UiConfig): Promise<Result<null, string>> {
    return fallible(invoke<null>("save_ui_config", { config }));
  },
  patchUiConfig(patchJson: string): Promise<Result<null, UiConfigPatchError>> {
    return fallible(invoke<null>("patch_ui_config", { patchJson }));
  },
  getAppInfo(): Promise<AppInfo> {
    return invoke<AppInfo>("get_app_info");
  },
  getMachineId(): Promise<string> {
    return invoke<string>("get_machine_id");
  },
  addFeed(url: string, autoFetch: boolean | null): Promise<Result<Feed, string>> {
    return fallible(invoke<Feed>("add_feed", { url, autoFetch }));
  },
  previewFeed(url: string): Promise<Result<FeedPreviewResult, string>> {
    return fallible(invoke<FeedPreviewResult>("preview_feed", { url }));
  },
  discoverFeed(url: string): Promise<Result<DiscoveredFeed[], string>> {
    return fallible(invoke<DiscoveredFeed[]>("discover_feed", { url }));
  },
  parseOpml(filePath: string): Promise<Result<OpmlParseResult, string>> {
    return fallible(invoke<OpmlParseResult>("parse_opml", { filePath }));
  },
  removeFeed(feedId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("remove_feed", { feedId }));
  },
  removeFeedsBatch(feedIds: number[]): Promise<Result<number, string>> {
    return fallible(invoke<number>("remove_feeds_batch", { feedIds }));
  },
  importOpmlFeeds(feeds: OpmlFeed[]): Promise<Result<OpmlImportReport, string>> {
    return fallible(invoke<OpmlImportReport>("import_opml_feeds", { feeds }));
  },
  exportOpmlFeeds(filePath: string): Promise<Result<number, string>> {
    return fallible(invoke<number>("export_opml_feeds", { filePath }));
  },
  clearAllFeedData(): Promise<Result<null, string>> {
    return fallible(invoke<null>("clear_all_feed_data"));
  },
  getAllFeeds(query: string | null, unreadOnly: boolean | null): Promise<Result<Feed[], string>> {
    return fallible(invoke<Feed[]>("get_all_feeds", { query, unreadOnly }));
  },
  updateFeedInterval(feedId: number, intervalSecs: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("update_feed_interval", { feedId, intervalSecs }));
  },
  addFeedFilterRule(ruleType: string, pattern: string): Promise<Result<FeedFilterRule, string>> {
    return fallible(invoke<FeedFilterRule>("add_feed_filter_rule", { ruleType, pattern }));
  },
  removeFeedFilterRule(ruleId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("remove_feed_filter_rule", { ruleId }));
  },
  getFeedFilterRules(): Promise<Result<FeedFilterRule[], string>> {
    return fallible(invoke<FeedFilterRule[]>("get_feed_filter_rules"));
  },
  toggleFeedFilterRule(ruleId: number, enabled: boolean): Promise<Result<null, string>> {
    return fallible(invoke<null>("toggle_feed_filter_rule", { ruleId, enabled }));
  },
  updateFeedFilterRule(ruleId: number, pattern: string): Promise<Result<null, string>> {
    return fallible(invoke<null>("update_feed_filter_rule", { ruleId, pattern }));
  },
  createFeedFolder(name: string): Promise<Result<FeedFolder, string>> {
    return fallible(invoke<FeedFolder>("create_feed_folder", { name }));
  },
  updateFeedFolder(folderId: number, name: string): Promise<Result<FeedFolder, string>> {
    return fallible(invoke<FeedFolder>("update_feed_folder", { folderId, name }));
  },
  deleteFeedFolder(folderId: number): Promise<Result<boolean, string>> {
    return fallible(invoke<boolean>("delete_feed_folder", { folderId }));
  },
  getFeedFolders(): Promise<Result<FeedFolder[], string>> {
    return fallible(invoke<FeedFolder[]>("get_feed_folders"));
  },
  moveFeedToFolder(feedId: number, folderId: number | null): Promise<Result<boolean, string>> {
    return fallible(invoke<boolean>("move_feed_to_folder", { feedId, folderId }));
  },
  createMockFeed(title: string): Promise<Result<number, string>> {
    return fallible(invoke<number>("create_mock_feed", { title }));
  },
  getMockFeeds(): Promise<Result<Feed[], string>> {
    return fallible(invoke<Feed[]>("get_mock_feeds"));
  },
  addMockItemsToFeed(feedId: number, count: number, ageMinutes: number | null, isHot: boolean): Promise<Result<number, string>> {
    return fallible(invoke<number>("add_mock_items_to_feed", { feedId, count, ageMinutes, isHot }));
  },
  queueMockItems(feedId: number, count: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("queue_mock_items", { feedId, count }));
  },
  clearMockFeedItems(feedId: number): Promise<Result<number, string>> {
    return fallible(invoke<number>("clear_mock_feed_items", { feedId }));
  },
  deleteMockFeed(feedId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("delete_mock_feed", { feedId }));
  },
  clearAllFeedItems(): Promise<Result<null, string>> {
    return fallible(invoke<null>("clear_all_feed_items"));
  },
  deleteOldReadFeedItems(): Promise<Result<number, string>> {
    return fallible(invoke<number>("delete_old_read_feed_items"));
  },
  getFeedItems(args: GetFeedItemsArgs): Promise<Result<FeedItem[], string>> {
    return fallible(invoke<FeedItem[]>("get_feed_items", { args }));
  },
  getAllFeedItems(args: GetAllFeedItemsArgs): Promise<Result<FeedItem[], string>> {
    return fallible(invoke<FeedItem[]>("get_all_feed_items", { args }));
  },
  getNewFeedItemsCount(feedId: number | null, unreadOnly: boolean | null, sinceTs: number, query: string | null, filtersEnabled: boolean | null): Promise<Result<number, string>> {
    return fallible(invoke<number>("get_new_feed_items_count", { feedId, unreadOnly, sinceTs, query, filtersEnabled }));
  },
  getFeedItemCount(feedId: number | null, folderId: number | null, unreadOnly: boolean | null, query: string | null, filtersEnabled: boolean | null): Promise<Result<number, string>> {
    return fallible(invoke<number>("get_feed_item_count", { feedId, folderId, unreadOnly, query, filtersEnabled }));
  },
  getFeedItemCountsByFeed(feedIds: number[] | null, unreadOnly: boolean | null, query: string | null, filtersEnabled: boolean | null): Promise<Result<FeedItemCountByFeed[], string>> {
    return fallible(invoke<FeedItemCountByFeed[]>("get_feed_item_counts_by_feed", { feedIds, unreadOnly, query, filtersEnabled }));
  },
  getFilteredFeedCounts(): Promise<Result<FilteredFeedCount[], string>> {
    return fallible(invoke<FilteredFeedCount[]>("get_filtered_feed_counts"));
  },
  getLatestFeedItemTimestamp(feedId: number | null, unreadOnly: boolean | null, query: string | null, filtersEnabled: boolean | null): Promise<Result<number, string>> {
    return fallible(invoke<number>("get_latest_feed_item_timestamp", { feedId, unreadOnly, query, filtersEnabled }));
  },
  markFeedItemRead(itemId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("mark_feed_item_read", { itemId }));
  },
  markFeedItemUnread(itemId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("mark_feed_item_unread", { itemId }));
  },
  markFeedItemsRead(itemIds: number[]): Promise<Result<null, string>> {
    return fallible(invoke<null>("mark_feed_items_read", { itemIds }));
  },
  markAllFeedItemsRead(args: MarkAllReadArgs): Promise<Result<null, string>> {
    return fallible(invoke<null>("mark_all_feed_items_read", { args }));
  },
  saveFeedItemAsClip(args: SaveFeedItemAsClipArgs): Promise<Result<ClipSaveResult, string>> {
    return fallible(invoke<ClipSaveResult>("save_feed_item_as_clip", { args }));
  },
  fetchFeed(feedId: number): Promise<Result<number, string>> {
    return fallible(invoke<number>("fetch_feed", { feedId }));
  },
  refreshAllFeeds(): Promise<Result<RefreshReport, string>> {
    return fallible(invoke<RefreshReport>("refresh_all_feeds"));
  },
  triggerEmbeddingGeneration(): Promise<Result<null, string>> {
    return fallible(invoke<null>("trigger_embedding_generation"));
  },
  searchFeedItems(query: string, feedId: number | null, unreadOnly: boolean | null, limit: number | null, offset: number | null, searchMode: string | null): Promise<Result<FeedItemWithScore[], string>> {
    return fallible(invoke<FeedItemWithScore[]>("search_feed_items", { query, feedId, unreadOnly, limit, offset, searchMode }));
  },
  getFolderFeedItems(args: GetFolderFeedItemsArgs): Promise<Result<FeedItem[], string>> {
    return fallible(invoke<FeedItem[]>("get_folder_feed_items", { args }));
  },
  getInstalledBrowsers(): Promise<InstalledBrowser[]> {
    return invoke<InstalledBrowser[]>("get_installed_browsers");
  },
  getBrowserProfiles(browserId: string): Promise<BrowserProfile[]> {
    return invoke<BrowserProfile[]>("get_browser_profiles", { browserId });
  },
  openUrlInBrowser(url: string): Promise<Result<null, string>> {
    return fallible(invoke<null>("open_url_in_browser", { url }));
  },
  fetchWebpage(url: string): Promise<Result<WebpageContent, string>> {
    return fallible(invoke<WebpageContent>("fetch_webpage", { url }));
  },
  getOembed(oembedUrl: string | null, userDomainSettings: Partial<Record<string, string>> | null): Promise<Result<OEmbedResponse | null, string>> {
    return fallible(invoke<OEmbedResponse | null>("get_oembed", { oembedUrl, userDomainSettings }));
  },
  getOembedDiscoveredDomains(): Promise<Result<string[], string>> {
    return fallible(invoke<string[]>("get_oembed_discovered_domains"));
  },
  getClipsByIds(ids: number[]): Promise<Result<Clip[], string>> {
    return fallible(invoke<Clip[]>("get_clips_by_ids", { ids }));
  },
  undoClipDeletion(clipId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("undo_clip_deletion", { clipId }));
  },
  undoClipDeletions(clipIds: number[]): Promise<Result<number, string>> {
    return fallible(invoke<number>("undo_clip_deletions", { clipIds }));
  },
  finalizeExpiredClipDeletions(): Promise<Result<number, string>> {
    return fallible(invoke<number>("finalize_expired_clip_deletions"));
  },
  bumpClip(clipId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("bump_clip", { clipId }));
  },
  getReadLaterIds(): Promise<Result<number[], string>> {
    return fallible(invoke<number[]>("get_read_later_ids"));
  },
  getHighlightsForClip(clipId: number): Promise<Result<Highlight[], string>> {
    return fallible(invoke<Highlight[]>("get_highlights_for_clip", { clipId }));
  },
  getHighlightsForClips(clipIds: number[]): Promise<Result<Highlight[], string>> {
    return fallible(invoke<Highlight[]>("get_highlights_for_clips", { clipIds }));
  },
  getHighlightsTimeline(limit: number, offset: number): Promise<Result<HighlightWithSource[], string>> {
    return fallible(invoke<HighlightWithSource[]>("get_highlights_timeline", { limit, offset }));
  },
  getHighlightContext(highlightId: number): Promise<Result<HighlightContext, string>> {
    return fallible(invoke<HighlightContext>("get_highlight_context", { highlightId }));
  },
  getHighlightsCount(): Promise<Result<number, string>> {
    return fallible(invoke<number>("get_highlights_count"));
  },
  addClip(url: string, title: string, markdown: string | null, ogImage: string | null, oembedUrl: string | null, publishedAt: number | null): Promise<Result<number, string>> {
    return fallible(invoke<number>("add_clip", { url, title, markdown, ogImage, oembedUrl, publishedAt }));
  },
  getClips(limit: number | null, offset: number | null, sortBy: string | null): Promise<Result<Clip[], string>> {
    return fallible(invoke<Clip[]>("get_clips", { limit, offset, sortBy }));
  },
  getClip(clipId: number): Promise<Result<Clip | null, string>> {
    return fallible(invoke<Clip | null>("get_clip", { clipId }));
  },
  getClipContent(clipId: number): Promise<Result<string | null, string>> {
    return fallible(invoke<string | null>("get_clip_content", { clipId }));
  },
  getClipSummary(clipId: number): Promise<Result<string | null, string>> {
    return fallible(invoke<string | null>("get_clip_summary", { clipId }));
  },
  saveClipSummary(clipId: number, summary: string): Promise<Result<null, string>> {
    return fallible(invoke<null>("save_clip_summary", { clipId, summary }));
  },
  getPinnedClips(): Promise<Result<Clip[], string>> {
    return fallible(invoke<Clip[]>("get_pinned_clips"));
  },
  getClipCount(): Promise<Result<number, string>> {
    return fallible(invoke<number>("get_clip_count"));
  },
  updateClipTitle(clipId: number, title: string): Promise<Result<null, string>> {
    return fallible(invoke<null>("update_clip_title", { clipId, title }));
  },
  updateClipContent(clipId: number, content: string, oembedUrl: string | null, publishedAt: number | null): Promise<Result<null, string>> {
    return fallible(invoke<null>("update_clip_content", { clipId, content, oembedUrl, publishedAt }));
  },
  deleteClip(clipId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("delete_clip", { clipId }));
  },
  deleteClips(clipIds: number[]): Promise<Result<number, string>> {
    return fallible(invoke<number>("delete_clips", { clipIds }));
  },
  requestClipDeletion(clipId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("request_clip_deletion", { clipId }));
  },
  requestClipDeletions(clipIds: number[]): Promise<Result<number, string>> {
    return fallible(invoke<number>("request_clip_deletions", { clipIds }));
  },
  checkClipExists(url: string): Promise<Result<number | null, string>> {
    return fallible(invoke<number | null>("check_clip_exists", { url }));
  },
  getDailyActivity(): Promise<Result<ClipsDailyActivity[], string>> {
    return fallible(invoke<ClipsDailyActivity[]>("get_daily_activity"));
  },
  generateClipTags(clipId: number, apiKey: string, endpoint: string, model: string, providerType: string, apiFormat: string | null): Promise<Result<string[], string>> {
    return fallible(invoke<string[]>("generate_clip_tags", { clipId, apiKey, endpoint, model, providerType, apiFormat }));
  },
  toggleClipPin(clipId: number): Promise<Result<boolean, string>> {
    return fallible(invoke<boolean>("toggle_clip_pin", { clipId }));
  },
  toggleStarred(clipId: number): Promise<Result<boolean, string>> {
    return fallible(invoke<boolean>("toggle_starred", { clipId }));
  },
  toggleReadLater(clipId: number): Promise<Result<boolean, string>> {
    return fallible(invoke<boolean>("toggle_read_later", { clipId }));
  },
  toggleArchived(clipId: number): Promise<Result<boolean, string>> {
    return fallible(invoke<boolean>("toggle_archived", { clipId }));
  },
  archiveClips(clipIds: number[]): Promise<Result<number[], string>> {
    return fallible(invoke<number[]>("archive_clips", { clipIds }));
  },
  getStarredClips(limit: number | null, offset: number | null): Promise<Result<Clip[], string>> {
    return fallible(invoke<Clip[]>("get_starred_clips", { limit, offset }));
  },
  getReadLaterClips(limit: number | null, offset: number | null): Promise<Result<Clip[], string>> {
    return fallible(invoke<Clip[]>("get_read_later_clips", { limit, offset }));
  },
  getAllTags(searchQuery: string | null, semanticSearchThreshold: number | null, searchMode: string | null, searchTargets: string[] | null): Promise<Result<TagWithCount[], string>> {
    return fallible(invoke<TagWithCount[]>("get_all_tags", { searchQuery, semanticSearchThreshold, searchMode, searchTargets }));
  },
  createTag(name: string): Promise<Result<Tag, string>> {
    return fallible(invoke<Tag>("create_tag", { name }));
  },
  renameTag(tagId: number, newName: string): Promise<Result<Tag, string>> {
    return fallible(invoke<Tag>("rename_tag", { tagId, newName }));
  },
  addTagToClip(clipId: number, tagId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("add_tag_to_clip", { clipId, tagId }));
  },
  removeTagFromClip(clipId: number, tagId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("remove_tag_from_clip", { clipId, tagId }));
  },
  getClipTags(clipId: number): Promise<Result<Tag[], string>> {
    return fallible(invoke<Tag[]>("get_clip_tags", { clipId }));
  },
  getClipsByTag(tagId: number, limit: number | null, offset: number | null): Promise<Result<Clip[], string>> {
    return fallible(invoke<Clip[]>("get_clips_by_tag", { tagId, limit, offset }));
  },
  addHighlight(clipId: number, text: string, startOffset: number, endOffset: number): Promise<Result<Highlight, string>> {
    return fallible(invoke<Highlight>("add_highlight", { clipId, text, startOffset, endOffset }));
  },
  deleteHighlight(highlightId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("delete_highlight", { highlightId }));
  },
  saveReadingProgress(clipId: number, currentIndex: number, total: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("save_reading_progress", { clipId, currentIndex, total }));
  },
  resetReadingProgress(clipId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("reset_reading_progress", { clipId }));
  },
  getReadingProgress(clipId: number): Promise<Result<ReadingProgress, string>> {
    return fallible(invoke<ReadingProgress>("get_reading_progress", { clipId }));
  },
  openClip(clipId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("open_clip", { clipId }));
  },
  openUrlWithClipContext(clipId: number, url: string): Promise<Result<null, string>> {
    return fallible(invoke<null>("open_url_with_clip_context", { clipId, url }));
  },
  getDbDebugStats(): Promise<Result<DbDebugStats, string>> {
    return fallible(invoke<DbDebugStats>("get_db_debug_stats"));
  },
  getClipsTimeline(args: GetClipsTimelineArgs): Promise<Result<ClipWithAccessTime[], string>> {
    return fallible(invoke<ClipWithAccessTime[]>("get_clips_timeline", { args }));
  },
  getFilterCounts(config: FilterCountsConfig): Promise<Result<FilterCounts, string>> {
    return fallible(invoke<FilterCounts>("get_filter_counts", { config }));
  },
  getLibrarySavedSearches(): Promise<Result<LibrarySavedSearch[], string>> {
    return fallible(invoke<LibrarySavedSearch[]>("get_library_saved_searches"));
  },
  createLibrarySavedSearch(input: CreateLibrarySavedSearchInput): Promise<Result<CreateLibrarySavedSearchResult, string>> {
    return fallible(invoke<CreateLibrarySavedSearchResult>("create_library_saved_search", { input }));
  },
  updateLibrarySavedSearch(id: number, input: UpdateLibrarySavedSearchInput): Promise<Result<LibrarySavedSearch, string>> {
    return fallible(invoke<LibrarySavedSearch>("update_library_saved_search", { id, input }));
  },
  deleteLibrarySavedSearch(id: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("delete_library_saved_search", { id }));
  },
  reorderLibrarySavedSearches(orderedIds: number[]): Promise<Result<null, string>> {
    return fallible(invoke<null>("reorder_library_saved_searches", { orderedIds }));
  },
  getTagDeleteImpactForSavedSearches(tagId: number): Promise<Result<TagDeleteImpact, string>> {
    return fallible(invoke<TagDeleteImpact>("get_tag_delete_impact_for_saved_searches", { tagId }));
  },
  deleteTagWithSavedSearches(tagId: number, expectedImpact: TagDeleteImpact): Promise<Result<DeleteTagWithSavedSearchesResult, string>> {
    return fallible(invoke<DeleteTagWithSavedSearchesResult>("delete_tag_with_saved_searches", { tagId, expectedImpact }));
  },
  getLibrarySearchIndexStatus(): Promise<Result<LibrarySearchIndexStatus, string>> {
    return fallible(invoke<LibrarySearchIndexStatus>("get_library_search_index_status"));
  },
  searchClips(query: string, limit: number | null, useFts: boolean | null): Promise<Result<ClipSearchResult[], string>> {
    return fallible(invoke<ClipSearchResult[]>("search_clips", { query, limit, useFts }));
  },
  searchClipsLike(query: string, limit: number | null, offset: number | null): Promise<Result<ClipSearchResult[], string>> {
    return fallible(invoke<ClipSearchResult[]>("search_clips_like", { query, limit, offset }));
  },
  searchClipsByUrl(query: string, limit: number | null, offset: number | null): Promise<Result<ClipSearchResult[], string>> {
    return fallible(invoke<ClipSearchResult[]>("search_clips_by_url", { query, limit, offset }));
  },
  searchClipsUrlAndText(urlQuery: string, textQuery: string, limit: number | null, offset: number | null): Promise<Result<ClipSearchResult[], string>> {
    return fallible(invoke<ClipSearchResult[]>("search_clips_url_and_text", { urlQuery, textQuery, limit, offset }));
  },
  searchClipsFts(query: string, limit: number | null, offset: number | null, excludeIds: number[] | null): Promise<Result<ClipSearchResult[], string>> {
    return fallible(invoke<ClipSearchResult[]>("search_clips_fts", { query, limit, offset, excludeIds }));
  },
  searchClipsWithAccessTime(query: string, limit: number | null, offset: number | null, enableFts: boolean | null, account: string | null): Promise<Result<ClipSearchResultWithAccess[], string>> {
    return fallible(invoke<ClipSearchResultWithAccess[]>("search_clips_with_access_time", { query, limit, offset, enableFts, account }));
  },
  checkEmbeddingModelReady(): Promise<boolean> {
    return invoke<boolean>("check_embedding_model_ready");
  },
  initializeEmbeddingModel(): Promise<Result<null, string>> {
    return fallible(invoke<null>("initialize_embedding_model"));
  },
  prepareLibrarySearchIndex(): Promise<Result<LibrarySearchIndexStatus, string>> {
    return fallible(invoke<LibrarySearchIndexStatus>("prepare_library_search_index"));
  },
  getLlmSettings(): Promise<LlmConfig | null> {
    return invoke<LlmConfig | null>("get_llm_settings");
  },
  getTokenUsage(): Promise<TokenUsageStats | null> {
    return invoke<TokenUsageStats | null>("get_token_usage");
  },
  resetTokenUsage(): Promise<Result<null, string>> {
    return fallible(invoke<null>("reset_token_usage"));
  },
  isAfmSupported(): Promise<boolean> {
    return invoke<boolean>("is_afm_supported");
  },
  listModels(provider: LlmProvider): Promise<Result<string[], string>> {
    return fallible(invoke<string[]>("list_models", { provider }));
  },
  checkProviderConnection(provider: LlmProvider): Promise<Result<string, string>> {
    return fallible(invoke<string>("check_provider_connection", { provider }));
  },
  generateSummary(clipId: number, apiKey: string | null, model: string, endpoint: string | null, providerType: string, apiFormat: string | null): Promise<Result<string | null, string>> {
    return fallible(invoke<string | null>("generate_summary", { clipId, apiKey, model, endpoint, providerType, apiFormat }));
  },
  getAiQueueSnapshot(): Promise<Result<AiQueueSnapshot, string>> {
    return fallible(invoke<AiQueueSnapshot>("get_ai_queue_snapshot"));
  },
  setAiQueueFocusClip(clipId: number | null, focusSequence: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("set_ai_queue_focus_clip", { clipId, focusSequence }));
  },
  cancelAiQueueClipJobs(clipId: number): Promise<Result<number, string>> {
    return fallible(invoke<number>("cancel_ai_queue_clip_jobs", { clipId }));
  },
  explainClipInterestScore(clipId: number): Promise<Result<ScoreExplanation, string>> {
    return fallible(invoke<ScoreExplanation>("explain_clip_interest_score", { clipId }));
  },
  explainFeedItemInterestScore(feedItemId: number): Promise<Result<ScoreExplanation, string>> {
    return fallible(invoke<ScoreExplanation>("explain_feed_item_interest_score", { feedItemId }));
  },
  scoreFeedItems(feedItemIds: number[]): Promise<Result<ScoredFeedItem[], string>> {
    return fallible(invoke<ScoredFeedItem[]>("score_feed_items", { feedItemIds }));
  },
  scoreClips(clipIds: number[]): Promise<Result<ScoredClip[], string>> {
    return fallible(invoke<ScoredClip[]>("score_clips", { clipIds }));
  },
  getProfileDirtyStatus(): Promise<ProfileDirtyStatus> {
    return invoke<ProfileDirtyStatus>("get_profile_dirty_status");
  },
  forceRecalculateScores(): Promise<Result<ForceRecalculateResult, string>> {
    return fallible(invoke<ForceRecalculateResult>("force_recalculate_scores"));
  },
  getReadingActivity(): Promise<Result<DailyActivity[], string>> {
    return fallible(invoke<DailyActivity[]>("get_reading_activity"));
  },
  getTopicDistribution(): Promise<Result<TopicCount[], string>> {
    return fallible(invoke<TopicCount[]>("get_topic_distribution"));
  },
  getConsumptionGrowth(days: number | null, interval: string | null): Promise<Result<WeeklyConsumption[], string>> {
    return fallible(invoke<WeeklyConsumption[]>("get_consumption_growth", { days, interval }));
  },
  getContentStats(): Promise<Result<ContentStats, string>> {
    return fallible(invoke<ContentStats>("get_content_stats"));
  },
  logAiUsage(args: LogAiUsageArgs): Promise<Result<null, string>> {
    return fallible(invoke<null>("log_ai_usage", { args }));
  },
  getAiUsageStats(): Promise<Result<AiUsageStats, string>> {
    return fallible(invoke<AiUsageStats>("get_ai_usage_stats"));
  },
  getAiUsageHistory(days: number | null): Promise<Result<DailyAiUsage[], string>> {
    return fallible(invoke<DailyAiUsage[]>("get_ai_usage_history", { days }));
  },
  resetAiUsage(): Promise<Result<null, string>> {
    return fallible(invoke<null>("reset_ai_usage"));
  },
  cleanupExpiredCache(): Promise<Result<number, string>> {
    return fallible(invoke<number>("cleanup_expired_cache"));
  },
  clearAiCache(): Promise<Result<number, string>> {
    return fallible(invoke<number>("clear_ai_cache"));
  },
  getClipEmbeddingStats(clipId: number): Promise<Result<EmbeddingStats, string>> {
    return fallible(invoke<EmbeddingStats>("get_clip_embedding_stats", { clipId }));
  },
  clusterReadLaterItems(force: boolean): Promise<Result<ClusteringResult, string>> {
    return fallible(invoke<ClusteringResult>("cluster_read_later_items", { force }));
  },
  clusterUserSignals(force: boolean): Promise<Result<ClusteringResult, string>> {
    return fallible(invoke<ClusteringResult>("cluster_user_signals", { force }));
  },
  debugClusterReadLaterItems(overrides: ClusteringDebugOverrides | null): Promise<Result<ClusteringDebugResult, string>> {
    return fallible(invoke<ClusteringDebugResult>("debug_cluster_read_later_items", { overrides }));
  },
  forceRegenerateAllEmbeddings(): Promise<Result<null, string>> {
    return fallible(invoke<null>("force_regenerate_all_embeddings"));
  },
  getArticleChatHistory(clipId: number): Promise<Result<ChatMessage[], string>> {
    return fallible(invoke<ChatMessage[]>("get_article_chat_history", { clipId }));
  },
  hasArticleChatHistory(clipId: number): Promise<Result<boolean, string>> {
    return fallible(invoke<boolean>("has_article_chat_history", { clipId }));
  },
  getArticlePerspectives(clipId: number): Promise<Result<Perspective[], string>> {
    return fallible(invoke<Perspective[]>("get_article_perspectives", { clipId }));
  },
  deleteArticlePerspectives(clipId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("delete_article_perspectives", { clipId }));
  },
  deleteArticleChatHistory(clipId: number): Promise<Result<null, string>> {
    return fallible(invoke<null>("delete_article_chat_history", { clipId }));
  },
  sendArticleChatMessage(clipId: number, userMessage: string, onChunk: Channel<string>): Promise<Result<ChatMessage, string>> {
    return fallible(invoke<ChatMessage>("send_article_chat_message", { clipId, userMessage, onChunk }));
  },
  generateArticlePerspectives(clipId: number): Promise<Result<Perspective[], string>> {
    return fallible(invoke<Perspective[]>("generate_article_perspectives", { clipId }));
  },
  syncInboxToObsidianWithPath(exportPath: string, includeSummary: boolean | null): Promise<Result<SyncResultResponse, string>> {
    return fallible(invoke<SyncResultResponse>("sync_inbox_to_obsidian_with_path", { exportPath, includeSummary }));
  },
  importObsidianChangesWithPath(exportPath: string | null): Promise<Result<ImportStats, string>> {
    return fallible(invoke<ImportStats>("import_obsidian_changes_with_path", { exportPath }));
  },
  restartObsidianWatcher(): Promise<Result<string, string>> {
    return fallible(invoke<string>("restart_obsidian_watcher"));
  },
  getMcpStdioConfig(): Promise<Result<McpStdioConfig, string>> {
    return fallible(invoke<McpStdioConfig>("get_mcp_stdio_config"));
  },
  ensureAfmRunning(): Promise<Result<string, string>> {
    return fallible(invoke<string>("ensure_afm_running"));
  },
  setAfmGateway(enabled: boolean): Promise<Result<null, string>> {
    return fallible(invoke<null>("set_afm_gateway", { enabled }));
  },
  stopAfm(): Promise<Result<null, string>> {
    return fallible(invoke<null>("stop_afm"));
  },
  getLocalProxyPort(): Promise<Result<number | null, string>> {
    return fallible(invoke<number | null>("get_local_proxy_port"));
  },
};

export const COMMAND_NAMES = [
  "get_startup_mode",
  "set_tray_visibility",
  "open_data_folder",
  "get_app_data_dir",
  "is_dev_mode",
  "consume_pending_deep_link",
  "save_secret",
  "get_secret",
  "delete_secret",
  "send_notification",
  "consume_pending_notification_clip",
  "get_recent_logs",
  "open_log_folder",
  "write_test_log",
  "reset_database",
  "open_settings_window",
  "open_log_viewer_window",
  "open_statistics_window",
  "get_app_config",
  "save_app_config",
  "get_ui_config",
  "save_ui_config",
  "patch_ui_config",
  "get_app_info",
  "get_machine_id",
  "add_feed",
  "preview_feed",
  "discover_feed",
  "parse_opml",
  "remove_feed",
  "remove_feeds_batch",
  "import_opml_feeds",
  "export_opml_feeds",
  "clear_all_feed_data",
  "get_all_feeds",
  "update_feed_interval",
  "add_feed_filter_rule",
  "remove_feed_filter_rule",
  "get_feed_filter_rules",
  "toggle_feed_filter_rule",
  "update_feed_filter_rule",
  "create_feed_folder",
  "update_feed_folder",
  "delete_feed_folder",
  "get_feed_folders",
  "move_feed_to_folder",
  "create_mock_feed",
  "get_mock_feeds",
  "add_mock_items_to_feed",
  "queue_mock_items",
  "clear_mock_feed_items",
  "delete_mock_feed",
  "clear_all_feed_items",
  "delete_old_read_feed_items",
  "get_feed_items",
  "get_all_feed_items",
  "get_new_feed_items_count",
  "get_feed_item_count",
  "get_feed_item_counts_by_feed",
  "get_filtered_feed_counts",
  "get_latest_feed_item_timestamp",
  "mark_feed_item_read",
  "mark_feed_item_unread",
  "mark_feed_items_read",
  "mark_all_feed_items_read",
  "save_feed_item_as_clip",
  "fetch_feed",
  "refresh_all_feeds",
  "trigger_embedding_generation",
  "search_feed_items",
  "get_folder_feed_items",
  "get_installed_browsers",
  "get_browser_profiles",
  "open_url_in_browser",
  "fetch_webpage",
  "get_oembed",
  "get_oembed_discovered_domains",
  "get_clips_by_ids",
  "undo_clip_deletion",
  "undo_clip_deletions",
  "finalize_expired_clip_deletions",
  "bump_clip",
  "get_read_later_ids",
  "get_highlights_for_clip",
  "get_highlights_for_clips",
  "get_highlights_timeline",
  "get_highlight_context",
  "get_highlights_count",
  "add_clip",
  "get_clips",
  "get_clip",
  "get_clip_content",
  "get_clip_summary",
  "save_clip_summary",
  "get_pinned_clips",
  "get_clip_count",
  "update_clip_title",
  "update_clip_content",
  "delete_clip",
  "delete_clips",
  "request_clip_deletion",
  "request_clip_deletions",
  "check_clip_exists",
  "get_daily_activity",
  "generate_clip_tags",
  "toggle_clip_pin",
  "toggle_starred",
  "toggle_read_later",
  "toggle_archived",
  "archive_clips",
  "get_starred_clips",
  "get_read_later_clips",
  "get_all_tags",
  "create_tag",
  "rename_tag",
  "add_tag_to_clip",
  "remove_tag_from_clip",
  "get_clip_tags",
  "get_clips_by_tag",
  "add_highlight",
  "delete_highlight",
  "save_reading_progress",
  "reset_reading_progress",
  "get_reading_progress",
  "open_clip",
  "open_url_with_clip_context",
  "get_db_debug_stats",
  "get_clips_timeline",
  "get_filter_counts",
  "get_library_saved_searches",
  "create_library_saved_search",
  "update_library_saved_search",
  "delete_library_saved_search",
  "reorder_library_saved_searches",
  "get_tag_delete_impact_for_saved_searches",
  "delete_tag_with_saved_searches",
  "get_library_search_index_status",
  "search_clips",
  "search_clips_like",
  "search_clips_by_url",
  "search_clips_url_and_text",
  "search_clips_fts",
  "search_clips_with_access_time",
  "check_embedding_model_ready",
  "initialize_embedding_model",
  "prepare_library_search_index",
  "get_llm_settings",
  "get_token_usage",
  "reset_token_usage",
  "is_afm_supported",
  "list_models",
  "check_provider_connection",
  "generate_summary",
  "get_ai_queue_snapshot",
  "set_ai_queue_focus_clip",
  "cancel_ai_queue_clip_jobs",
  "explain_clip_interest_score",
  "explain_feed_item_interest_score",
  "score_feed_items",
  "score_clips",
  "get_profile_dirty_status",
  "force_recalculate_scores",
  "get_reading_activity",
  "get_topic_distribution",
  "get_consumption_growth",
  "get_content_stats",
  "log_ai_usage",
  "get_ai_usage_stats",
  "get_ai_usage_history",
  "reset_ai_usage",
  "cleanup_expired_cache",
  "clear_ai_cache",
  "get_clip_embedding_stats",
  "cluster_read_later_items",
  "cluster_user_signals",
  "debug_cluster_read_later_items",
  "force_regenerate_all_embeddings",
  "get_article_chat_history",
  "has_article_chat_history",
  "get_article_perspectives",
  "delete_article_perspectives",
  "delete_article_chat_history",
  "send_article_chat_message",
  "generate_article_perspectives",
  "sync_inbox_to_obsidian_with_path",
  "import_obsidian_changes_with_path",
  "restart_obsidian_watcher",
  "get_mcp_stdio_config",
  "ensure_afm_running",
  "set_afm_gateway",
  "stop_afm",
  "get_local_proxy_port",
] as const;
