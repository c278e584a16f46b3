// Records exchanged with the core. Each subsystem's records are filled in
// as its views are built; until then a record is an open object.

export type UiConfigPatchError = { kind: "validation" | "io"; message: string };
export type StartupMode = "Normal" | { Degraded: { reason: string; canResetDatabase: boolean } };

export type AiJobKind = "summary" | "perspectives" | "tagging" | "persona" | "clustering" | "chat";
export type AiJobPriority = "background" | "analysis" | "manual" | "interactive";
export type AiJobStatus = "planned" | "queued" | "running" | "completed" | "failed" | "cancelled";
/** One job as the core shows it; the id is decimal text. */
export interface AiQueueJobSnapshot {
  id: string;
  kind: AiJobKind;
  priority: AiJobPriority;
  status: AiJobStatus;
  clipId: number | null;
  title: string | null;
  detail: string | null;
  dedupeKey: string | null;
  error: string | null;
}
export interface AiQueueSnapshot {
  jobs: AiQueueJobSnapshot[];
}
export type AiUsageStats = Record<string, unknown>;
/** Application settings: the 47 keys of "appConfig", in the core's order. */
export type AppConfig = {
  trayIconVisible: boolean;
  confirmBeforeDelete: boolean;
  preferredLanguage: string;
  uiLanguage: string;
  checkUpdatesOnStartup: boolean;
  notifyOnFeedRefreshed: boolean;
  notifyOnClipAdded: boolean;
  enableSemanticSearch: boolean;
  semanticSearchThreshold: number;
  readerFontSizePx: number;
  readerFontFamily: string;
  enableReadingProgress: boolean;
  enableRichEmbeds: boolean;
  enableAutoSummary: boolean;
  enableAutoTagging: boolean;
  enableAutoPerspectives: boolean;
  enableClusteredInbox: boolean;
  enableSummaryFeature: boolean;
  enablePerspectivesFeature: boolean;
  enableAutoTaggingFeature: boolean;
  enableScrollMarkAsRead: boolean;
  enableSmartFeeds: boolean;
  enableAutoScroll: boolean;
  enableHighlights: boolean;
  enableChat: boolean;
  enableClusterView: boolean;
  obsidianExportPath: string | null;
  obsidianSyncEnabled: boolean;
  obsidianIncludeSummary: boolean;
  obsidianIncludePerspectives: boolean;
  profileRecalcDebounceSecs: number;
  profileRecalcMaxWaitSecs: number;
  isOnboarded: boolean;
  onboardingProgress: string[];
  coachTourCompleted: boolean;
  browserSelection: string;
  browserProfile: string | null;
  maxItemsPerRefresh: number;
  autoCleanupOldArticles: boolean;
  confirmBeforeMarkAllRead: boolean;
  articleChatContextLength: number | null;
  articleChatHistoryLimit: number | null;
  articleChatSystemPrompt: string | null;
  showChatFab: boolean;
  showArticleThumbnails: boolean;
  oembedAllowedDomains: string[];
  oembedDomainSettings: Partial<Record<string, string>>;
};
export type AppInfo = { identifier: string; version: string };
export type BrowserProfile = Record<string, unknown>;
/** One stored message of a clip's chat (every key always present). */
export interface ChatMessage {
  id: number;
  clipId: number;
  role: "user" | "assistant";
  content: string;
  createdAt: number;
  model: string | null;
  tokensUsed: number | null;
}
/** A saved article as every clip listing carries it (all twenty keys always present). */
export interface Clip {
  id: number;
  url: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  ogImage: string | null;
  summary: string | null;
  publishedAt: number | null;
  mediaUrl: string | null;
  mediaType: string | null;
  starredAt: number | null;
  readLaterAt: number | null;
  archivedAt: number | null;
  hasHighlight: boolean;
  hasChat: boolean;
  interestScore: number | null;
  oembedUrl: string | null;
  readingParagraphIndex: number | null;
  readingMaxIndex: number | null;
  totalParagraphs: number | null;
}
/** Reply of `save_feed_item_as_clip`. */
export interface ClipSaveResult {
  clipId: number;
  isNew: boolean;
  title: string;
  ogImage: string | null;
  publishedAt: number | null;
  interestScore: number | null;
}
/** Where an older substring search found the clip. */
export type ClipMatchType = "title" | "content" | "url" | "url+title" | "url+content";
/** One hit of the older substring searches: the clip with its fixed score per kind of match. */
export interface ClipSearchResult extends Clip {
  score: number;
  matchType: ClipMatchType;
}
/** A hit of `search_clips_with_access_time`, with the clip's tags (it carries no access time). */
export interface ClipSearchResultWithAccess extends ClipSearchResult {
  tags: Tag[];
}
export type MatchSource = "keyword" | "semantic" | "both";
export type SearchMode = "hybrid" | "semantic" | "keyword";
export type TimelineSortOrder = "time" | "score" | "progress";
export type SearchSortOrder = "relevance" | "recency" | "score" | "progress";
export type SortDirection = "desc" | "asc";
/** One clip as a library view lists it; `interestScore` is the view's score. */
export interface ClipWithAccessTime extends Clip {
  accessedAt: number;
  tags: Tag[];
  snippet: string | null;
  similarityScore: number | null;
  matchSource: MatchSource | null;
  keywordRank: number | null;
}
/** Clips saved on one local day that are not archived, with its heat-map level (0-4). */
export interface ClipsDailyActivity {
  date: string;
  count: number;
  level: number;
}
export type ClusteringDebugOverrides = Record<string, unknown>;
export type ClusteringDebugResult = Record<string, unknown>;
export interface ClusterNode {
  id: string;
  label: string;
  emoji?: string | null;
  description?: string | null;
  itemIds: number[];
  children?: ClusterNode[] | null;
  others?: number[] | null;
}
export interface ClusteringResult {
  clusters: ClusterNode[];
  others?: number[] | null;
  itemScores?: Record<string, number> | null;
  usage?: { promptTokens?: number; completionTokens?: number } | null;
  createdAt?: string;
  [key: string]: unknown;
}
export type ContentStats = Record<string, unknown>;
/** A null or absent name saves the search under its trimmed query; an absent tag means none. */
export interface CreateLibrarySavedSearchInput {
  name?: string | null;
  query: string;
  searchMode: string;
  searchTargets: string[];
  tagId?: number | null;
}
export interface CreateLibrarySavedSearchResult {
  savedSearch: LibrarySavedSearch;
  created: boolean;
}
export type DailyActivity = Record<string, unknown>;
/** One local day of the AI usage log. */
export interface DailyAiUsage {
  /** Local calendar day "YYYY-MM-DD". */
  date: string;
  prompt_tokens: number;
  completion_tokens: number;
  total_tokens: number;
  call_count: number;
}
/** For DB debugging: Which DB is used & major table counts. Keys are snake_case, all always present. */
export interface DbDebugStats {
  db_path: string;
  journal_mode: string;
  clips_count: number;
  clips_fts_count: number;
  clip_embeddings_count: number;
  feed_item_embeddings_count: number;
  unread_feed_items_count: number;
  pending_feed_embeddings_count: number;
}
export type DeleteTagWithSavedSearchesResult = { status: "deleted" } | { status: "impact_changed"; impact: TagDeleteImpact };
export interface DiscoveredFeed {
  url: string;
  title: string | null;
  feedType: "rss" | "atom";
}
/** A clip's feature embedding; every field but the id is null without one. */
export interface EmbeddingStats {
  clip_id: number;
  has_embedding: boolean;
  model: string | null;
  dim: number | null;
  norm: number | null;
  is_zero: boolean | null;
  updated_at: number | null;
}
export interface Feed {
  id: number;
  url: string;
  title: string | null;
  siteUrl: string | null;
  iconUrl: string | null;
  lastFetchedAt: number | null;
  createdAt: number;
  isEnabled: boolean;
  unreadCount: number;
  searchHitCount: number | null;
  folderId: number | null;
}
export interface FeedFilterRule {
  id: number;
  ruleType: "include" | "exclude";
  pattern: string;
  enabled: boolean;
  createdAt: number;
}
export interface FeedFolder {
  id: number;
  name: string;
  createdAt: number;
}
export interface ClipInfo {
  id: number;
  interestScore: number | null;
  starredAt: number | null;
  readLaterAt: number | null;
  archivedAt: number | null;
  publishedAt: number | null;
  aiSummary: string | null;
  ogImage: string | null;
  hasChat: boolean | null;
  hasHighlight: boolean | null;
  readingParagraphIndex: number | null;
  readingMaxIndex: number | null;
  totalParagraphs: number | null;
}
export interface FeedItem {
  id: number;
  feedId: number;
  guid: string;
  url: string;
  title: string;
  summary: string | null;
  publishedAt: number | null;
  fetchedAt: number;
  isRead: boolean;
  clipId: number | null;
  clip?: ClipInfo;
  interestScore?: number;
  faviconDomain?: string;
  mediaUrl?: string;
  mediaType?: string;
  hasChat?: boolean;
  hasHighlight?: boolean;
}
export interface FeedItemCountByFeed {
  feedId: number;
  count: number;
}
export type FeedItemWithScore = Record<string, unknown>;
export interface FeedPreviewItem {
  title: string;
  url: string | null;
  publishedAt: number | null;
}
export interface FeedPreviewResult {
  title: string | null;
  description: string | null;
  siteUrl: string | null;
  iconUrl: string | null;
  items: FeedPreviewItem[];
}
export interface FilterCounts {
  all: number;
  starred: number;
  read_later: number;
  highlighted: number;
  archived: number;
}
export interface FilterCountsConfig {
  searchQuery: string | null;
  tagId: number | null;
  semanticSearchThreshold: number | null;
  searchMode: string | null;
  searchSortOrder: SearchSortOrder | null;
  searchTargets: string[] | null;
}
export interface FilteredFeedCount {
  feedId: number;
  count: number;
}
export interface ForceRecalculateResult {
  updatedClips: number;
  updatedFeeds: number;
}
export type FeedGroupingMode = "none" | "feed" | "category";
/** Arguments of `get_all_feed_items`; absent and null read alike. */
export interface GetAllFeedItemsArgs {
  unreadOnly?: boolean | null;
  limit?: number | null;
  offset?: number | null;
  cursorTs?: number | null;
  cursorId?: number | null;
  cursorScore?: number | null;
  query?: string | null;
  sort?: "time" | "score" | "progress" | null;
  sortDirection?: "desc" | "asc" | null;
  filtersEnabled?: boolean | null;
  grouping?: FeedGroupingMode | null;
  feedOrderIds?: number[] | null;
}
/** Arguments of `get_clips_timeline`; absent and null read alike. */
export interface GetClipsTimelineArgs {
  filter?: string | null;
  tagId?: number | null;
  searchQuery?: string | null;
  searchTargets?: string[] | null;
  semanticSearchThreshold?: number | null;
  searchMode?: string | null;
  searchSortOrder?: SearchSortOrder | null;
  sortOrder?: TimelineSortOrder | null;
  sortDirection?: SortDirection | null;
  limit?: number | null;
  offset?: number | null;
}
export interface GetFeedItemsArgs extends Omit<GetAllFeedItemsArgs, "feedOrderIds"> {
  feedId: number;
}
export interface GetFolderFeedItemsArgs extends GetAllFeedItemsArgs {
  folderId: number;
}
export interface Highlight {
  id: number;
  clipId: number;
  text: string;
  startOffset: number;
  endOffset: number;
  createdAt: number;
}
/** A highlight with its clip's title and address; no offsets. */
export interface HighlightWithSource {
  id: number;
  clipId: number;
  text: string;
  createdAt: number;
  clipTitle: string;
  clipUrl: string;
}
/** Up to 200 characters of the article on each side; both empty when the passage is not found. */
export interface HighlightContext {
  highlight: HighlightWithSource;
  beforeText: string;
  afterText: string;
}
/** What an import of the vault's edits found and changed. */
export interface ImportStats {
  scannedCount: number;
  validItemCount: number;
  archivedCount: number;
  unarchivedCount: number;
  starredCount: number;
  unstarredCount: number;
  deletedCount: number;
  missingCount: number;
  errors: string[];
}
export type InstalledBrowser = Record<string, unknown>;
/** A stored saved search; `searchTargets` is the canonical list ("all" alone, or inbox, starred, archived, highlighted in that order). */
export interface LibrarySavedSearch {
  id: number;
  name: string;
  query: string;
  searchMode: "keyword" | "semantic" | "hybrid";
  searchTargets: string[];
  tagId: number | null;
  createdAt: number;
  updatedAt: number;
  position: number;
}
export interface LibrarySearchIndexStatus {
  runId: number;
  phase: "building" | "ready" | "failed";
  processed: number;
  total: number;
  error: string | null;
}
/** The provider list under "llmConfig" of "settings.json"; only the front end writes it. */
export interface LlmConfig {
  providers: LlmProvider[] | null;
  activeProviderId: string | null;
}
/** One configured provider; its key lives in the keychain as "provider_<id>". */
export interface LlmProvider {
  id: string;
  name: string;
  type: string;
  apiFormat: string | null;
  endpoint: string;
  apiKey: string | null;
  model: string;
  availableModels: string[] | null;
  modelsLastFetched: number | null;
  createdAt: number;
  updatedAt: number;
}
export type LogAiUsageArgs = Record<string, unknown>;
export interface MarkAllReadArgs {
  feedId: number | null;
  folderId: number | null;
  query: string | null;
  filtersEnabled: boolean | null;
  olderThanSecs: number | null;
}
export type McpStdioConfig = Record<string, unknown>;
/** oEmbed data of one resource; keys as the oEmbed standard names them, plus the provider's raw answer. */
export interface OEmbedResponse {
  type: string;
  html: string | null;
  url: string | null;
  title: string | null;
  author_name: string | null;
  author_url: string | null;
  width: number | null;
  height: number | null;
  provider_name: string | null;
  thumbnail_url: string | null;
  raw_body: string | null;
}
export interface OpmlFeed {
  url: string;
  title: string;
  folderPath: string[];
}
export interface OpmlImportReport {
  feedsAdded: number;
  feedsSkipped: number;
  foldersCreated: number;
}
export interface OpmlParseResult {
  title: string | null;
  feeds: OpmlFeed[];
  folderCount: number;
}
/** One generated perspective on a clip (every key always present). */
export interface Perspective {
  id: number;
  clipId: number;
  label: string;
  emoji: string | null;
  content: string;
  anchorText: string;
  model: string | null;
  tokensUsed: number | null;
  createdAt: number;
}
export interface ProfileDirtyStatus {
  isDirty: boolean;
  isRecalculating: boolean;
  remainingDebounceMs: number;
  remainingMaxWaitMs: number;
}
/**
 * Progress data by paragraph. `currentIndex` is the current position and
 * follows the user when they scroll back; `maxIndex` is the deepest position
 * ever reached; `total` is the number of paragraphs, used to compute the
 * progress ratio.
 */
export interface ReadingProgress {
  currentIndex: number | null;
  maxIndex: number | null;
  total: number | null;
}
export interface FeedRefreshError {
  feedId: number;
  error: string;
}
export interface RefreshReport {
  totalInserted: number;
  errors: FeedRefreshError[];
  truncatedFeeds: number[];
}
export interface SaveFeedItemAsClipArgs {
  itemId: number;
  isReadLater: boolean;
  isStarred: boolean;
  content: string | null;
  title: string | null;
  ogImage: string | null;
  oembedUrl: string | null;
  publishedAt: number | null;
}
export interface ScoreBreakdownDto {
  finalScore: number;
  positiveSimilarity: number;
  scoringSimilarity: number;
  calibratedAffinity01: number;
  matchedClusterId: string | null;
  matchedClusterSignalWeight: number | null;
  matchedClusterSupportCount: number | null;
  matchedScoringX0: number | null;
  matchedScoringK: number | null;
  signalPrior01: number;
  embeddingConfidence01: number;
  affinityAfterConfidence01: number;
  surface: string | null;
  evidenceChars: number | null;
  formulaVersion: string;
}
export interface ScoreExplanation {
  itemId: number;
  itemKind: "clip" | "feed_item";
  storedScore: number | null;
  computedScore: number;
  scoreDelta: number | null;
  centroidCount: number;
  breakdown: ScoreBreakdownDto;
}
/** スコア付きClip（フロントエンド返却用） */
export interface ScoredClip {
  clip_id: number;
  /** 🎯 Interest Score: 適応型シグモイド後の絶対スコア (20.0-100.0) */
  score: number;
}
/** スコア付きフィードアイテム（フロントエンド返却用） */
export interface ScoredFeedItem {
  feed_item_id: number;
  score: number;
}
/** What an export of the Read Later list did to the vault's notes. */
export interface SyncResultResponse {
  created: number;
  updated: number;
  deleted: number;
  errors: string[];
}
export interface Tag {
  id: number;
  name: string;
  createdAt: number;
}
export interface SavedSearchTagDependency {
  id: number;
  name: string;
  query: string;
  searchMode: string;
  searchTargets: string[];
}
export interface TagDeleteImpact {
  tagName: string;
  clipUsageCount: number;
  dependentSavedSearches: SavedSearchTagDependency[];
}
export interface TagWithCount extends Tag {
  usageCount: number;
}
/** The running token totals under "tokenUsage" (written by the core). */
export interface TokenUsageStats {
  total_prompt_tokens: number;
  total_completion_tokens: number;
  total_tokens: number;
  last_reset: string;
  call_count: number;
}
export type TopicCount = Record<string, unknown>;
/** View state under "uiConfig": every key may be absent or null (the front end's default then applies). */
export type UiConfig = {
  isSidebarOpen?: boolean | null;
  sidebarWidth?: number | null;
  isPreviewPanelOpen?: boolean | null;
  previewPanelWidth?: number | null;
  lastViewedFilter?: string | null;
  zenMaxWidth?: number | null;
  theme?: string | null;
  clipsSortBy?: string | null;
  timelineAccessMode?: string | null;
  useClusterView?: boolean | null;
  listWidth?: number | null;
  showLibrarySummaries?: boolean | null;
  showLibraryHighlights?: boolean | null;
  isFeedsExpanded?: boolean | null;
  isSavedSearchesExpanded?: boolean | null;
  isTagsExpanded?: boolean | null;
  isStatsExpanded?: boolean | null;
  isHighlightsExpanded?: boolean | null;
  isClusterListExpanded?: boolean | null;
  expandedFolderIds?: number[] | null;
  feedsSortOrder?: "time" | "score" | "progress" | null;
  feedsSortDirection?: "desc" | "asc" | null;
  feedsGroupingMode?: "none" | "feed" | "category" | null;
  clipsSortOrder?: "time" | "score" | "progress" | null;
  clipsSortDirection?: "desc" | "asc" | null;
  chatPanelWidth?: number | null;
  chatPanelHeight?: number | null;
  isUnreadOnly?: boolean | null;
  isFeedDisplayOptionsExpanded?: boolean | null;
  activityPulseRange?: string | null;
  activityPanelHeight?: number | null;
  filterPanelHeight?: number | null;
  isFiltersExpanded?: boolean | null;
  isFiltersEnabled?: boolean | null;
  isFeedOptionsExpanded?: boolean | null;
  clipsSectionOrder?: string[] | null;
  feedsSectionOrder?: string[] | null;
  isSummaryCollapsed?: boolean | null;
  isArticleCollapsed?: boolean | null;
  isPerspectivesCollapsed?: boolean | null;
};
export interface UpdateLibrarySavedSearchInput {
  name: string;
  query: string;
  searchMode: string;
  searchTargets: string[];
  tagId?: number | null;
}
/** Reply of `fetch_webpage`: the page (or a synthetic one), the address it came from after redirects, its absolute oEmbed endpoint. */
export interface WebpageContent {
  html: string;
  finalUrl: string;
  oembedUrl: string | null;
}
/** One period of the library's growth (snake_case, as the statistics records are). */
/** One period of library growth (daily periods use the same record). */
export interface WeeklyConsumption {
  /** Last local day of the period, "YYYY-MM-DD". */
  week_end: string;
  /** Clips created on or before that day. */
  total_clips: number;
  /** Clips archived on or before that day. */
  total_archived: number;
  /** total_clips minus total_archived. */
  read_later: number;
  clips_added: number;
  archived_added: number;
  starred_added: number;
  /** Clips starred on or before that day. */
  total_starred: number;
}
