/*
 * Fetches one X post as a logged-out guest through the web client's GraphQL endpoint and turns the
 * JSON answer into an XPreloadedTweet. fetch_x_graphql_tweet drives the work: it takes the request
 * metadata from a process-wide cache, from the scripts listed by the post's page, or from built-in
 * values, then obtains a guest token and asks for the post. If that fails, it repeats the
 * discovery and makes at most one more attempt, with metadata that differs from the first. The
 * extraction helpers work on text and JSON without network access, and the network steps pass
 * failures back as results. The metadata cache is the mutable state shared between fetches.
 */
#include "x_post/web_client.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "config/kv_store.h"
#include "content_hosts/content_hosts.h"
#include "encoding/encoding.h"
#include "logging/logging.h"
#include "rss/text.h"
#include "url/url.h"
#include "util/recoverable_mutex.h"
#include "util/text.h"

namespace x_post {

namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "farrowlune::x_post";

// X's public web-client token, the one its logged-out pages carry.
constexpr std::string_view kPublicBearerToken =
    "AAAAAAAAAAAAAAAAAAAAANRILgAAAAAAnNwIzUejRCOuH5E6I8xnZz4puTs%3D1Zv7ttfk8LF81IUq16cHjhLTvJu4FA33AGWWjCpTnA";

// Goes into the metadata built by fallback(), together with the two lists below.
constexpr std::string_view kFallbackQueryId = "RuALZllMvXSdIM9LwMIlSi";

// Each name is sent with the value true. The order here does not reach the URL, because
// boolean_flags_json sorts the names.
constexpr const char* kFallbackFeatureSwitches[] = {
    "creator_subscriptions_tweet_preview_api_enabled",
    "premium_content_api_read_enabled",
    "communities_web_enable_tweet_community_results_fetch",
    "c9s_tweet_anatomy_moderator_badge_enabled",
    "responsive_web_grok_analyze_button_fetch_trends_enabled",
    "responsive_web_grok_analyze_post_followups_enabled",
    "rweb_cashtags_composer_attachment_enabled",
    "responsive_web_jetfuel_frame",
    "responsive_web_grok_share_attachment_enabled",
    "responsive_web_grok_annotations_enabled",
    "articles_preview_enabled",
    "responsive_web_edit_tweet_api_enabled",
    "rweb_conversational_replies_downvote_enabled",
    "graphql_is_translatable_rweb_tweet_is_translatable_enabled",
    "view_counts_everywhere_api_enabled",
    "longform_notetweets_consumption_enabled",
    "responsive_web_twitter_article_tweet_consumption_enabled",
    "content_disclosure_indicator_enabled",
    "content_disclosure_ai_generated_indicator_enabled",
    "responsive_web_grok_show_grok_translated_post",
    "responsive_web_grok_analysis_button_from_backend",
    "post_ctas_fetch_enabled",
    "rweb_cashtags_enabled",
    "freedom_of_speech_not_reach_fetch_enabled",
    "standardized_nudges_misinfo",
    "tweet_with_visibility_results_prefer_gql_limited_actions_policy_enabled",
    "longform_notetweets_rich_text_read_enabled",
    "longform_notetweets_inline_media_enabled",
    "profile_label_improvements_pcf_label_in_post_enabled",
    "responsive_web_profile_redirect_enabled",
    "rweb_tipjar_consumption_enabled",
    "verified_phone_label_enabled",
    "responsive_web_grok_image_annotation_enabled",
    "responsive_web_grok_imagine_annotation_enabled",
    "responsive_web_grok_community_note_auto_translation_is_enabled",
    "responsive_web_graphql_skip_user_profile_image_extensions_enabled",
    "responsive_web_graphql_timeline_navigation_enabled",
};

constexpr const char* kFallbackFieldToggles[] = {
    "withArticleRichContentState", "withArticlePlainText", "withArticleSummaryText", "withArticleVoiceOver",
    "withGrokAnalyze",             "withDisallowedReplyControls", "withPayments",     "withAuxiliaryUserLabels",
};

// The browser identity every request of the web client sends.
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kAcceptLanguage = "ja,en-US;q=0.9,en;q=0.8";

// Compared byte for byte with minified script text, hence no space after the colon.
constexpr std::string_view kOperationName = R"(operationName:"TweetResultByRestId")";
constexpr std::string_view kQueryIdKey = R"(queryId:")";
// Bytes searched around the operation name: a name at offset 10000 gives a window from 8500 to
// 14000, unless a nearer queryId moves the start forward.
constexpr size_t kWindowBefore = 1500;
constexpr size_t kWindowAfter = 4000;

// The process-wide cache of the last successful discovery. Held only to
// copy out or to replace, never across a request.
util::RecoverableMutex<std::optional<XWebClientMetadata>>& metadata_cache() {
    // A function-local static is built on first use, and the language makes that first use
    // thread-safe.
    static util::RecoverableMutex<std::optional<XWebClientMetadata>> cache(std::nullopt);
    return cache;
}

std::optional<XWebClientMetadata> load_cached() {
    // The returned copy is made before the guard is released, so a store from another thread
    // cannot change it halfway.
    auto guard = metadata_cache().lock();
    return *guard;
}

void store_cached(const XWebClientMetadata& m) {
    auto guard = metadata_cache().lock();
    *guard = m;
}

// The caller's client without redirects: Authorization and the guest token
// must never follow a Location to another host.
http::Client without_redirects(const http::Client& client) {
    // A client that already refuses redirects is reused. Otherwise a new one is built from copied
    // options, which leaves the caller's client as it was.
    if (client.options().max_redirects == 0) return client;
    http::ClientOptions o = client.options();
    o.max_redirects = 0;
    return http::Client(o);
}

// Covers 400 to 599, so a 3xx status is not an error by this test.
bool is_error_status(long status) { return status >= 400 && status <= 599; }

// The body as text (lossy UTF-8 unless the Content-Type names a charset),
// so the patterns below always see well-formed UTF-8.
std::string body_text(const http::Response& resp) { return encoding::decode_body_text(resp.content_type(), resp.body); }

// UTF-8 continuation bytes have the form 10xxxxxx, which the mask isolates. An index at the end of
// the text gives false, so the end counts as a character boundary.
bool is_continuation_byte(std::string_view s, size_t i) {
    return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
}

// Moves a cut that falls inside a multi-byte character back to its first byte: in the bytes E3 81
// 82, index 2 becomes 0.
size_t back_to_char_start(std::string_view s, size_t i) {
    while (i > 0 && is_continuation_byte(s, i)) --i;
    return i;
}

// The id is placed in the URL path without escaping, so a character such as '/' or '?' would
// change which address is requested. Lengths of 1 to 64 are accepted.
bool is_valid_query_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Every occurrence of `from` replaced; an empty `from` changes nothing.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position without moving pos forward, so the loop below
    // would not end.
    if (from.empty()) return;
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t at = text.find(from, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        out += to;
        // The search goes on behind the match in the source text, so inserted text is not scanned
        // again: replacing "a" by "aa" in "aba" gives "aabaa" and stops.
        pos = at + from.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

// A member of an object (a JSON null counts as present), or nullptr.
const json* member(const json* v, const char* key) {
    // Accepting a null pointer lets lookups be chained without a check after each one. The result
    // points into the caller's JSON and is valid only while that value lives unchanged.
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
}

// Stops at the first missing step. A JSON null in the middle of the path also ends in nullptr,
// because null is not an object.
const json* at_path(const json* v, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        v = member(v, k);
        if (!v) return nullptr;
    }
    return v;
}

std::optional<std::string> string_of(const json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<uint64_t> non_negative_integer(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<uint64_t>();
    // The parser stores non-negative integers as unsigned, so this branch serves signed values
    // made in other ways. A negative number or a float such as 12.0 gives nothing.
    if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
    return std::nullopt;
}

// Short links of a list of URL entities replaced by their expanded (else
// display) form; `short_key_fallback` names the member read when "url" is
// absent.
void replace_entities(const json* list, const char* short_key_fallback, std::string& text) {
    if (!list || !list->is_array()) return;
    for (const json& entity : *list) {
        const json* short_v = member(&entity, "url");
        // The other key is tried only when "url" is absent. A "url" that is present but not a
        // string makes the entity be skipped.
        if (!short_v && short_key_fallback) short_v = member(&entity, short_key_fallback);
        auto short_text = string_of(short_v);
        if (!short_text) continue;
        // The same presence rule applies here: an expanded_url of null blocks display_url, and the
        // short link stays in the text.
        const json* chosen = member(&entity, "expanded_url");
        if (!chosen) chosen = member(&entity, "display_url");
        auto replacement = string_of(chosen);
        if (!replacement) continue;
        replace_all(text, *short_text, *replacement);
    }
}

// Long posts carry their own link list beside the long text, separate from the one under legacy.
void replace_note_tweet_url_entities(const json& r, std::string& text) {
    replace_entities(at_path(&r, {"note_tweet", "note_tweet_results", "result", "entity_set", "urls"}), "short_url",
                     text);
}

void replace_url_entities(const json& legacy, std::string& text) {
    replace_entities(at_path(&legacy, {"entities", "urls"}), nullptr, text);
}

std::vector<XPreloadedMedia> collect_media(const json& legacy, std::string& text) {
    const json* list = at_path(&legacy, {"extended_entities", "media"});
    // The second list is read when the first is missing or not an array; an empty first array is
    // accepted as it is.
    if (!list || !list->is_array()) list = at_path(&legacy, {"entities", "media"});
    std::vector<XPreloadedMedia> out;
    if (!list || !list->is_array()) return out;
    for (const json& entity : *list) {
        // The media link is removed from the text before the source check, so it disappears even
        // when the entity has no image address and adds nothing to the result.
        if (auto link = string_of(member(&entity, "url"))) replace_all(text, *link, "");
        auto src = string_of(member(&entity, "media_url_https"));
        if (!src) continue;
        XPreloadedMedia m;
        m.media_url_https = std::move(*src);
        m.display_url = string_of(member(&entity, "display_url"));
        m.expanded_url = string_of(member(&entity, "expanded_url"));
        m.ext_alt_text = string_of(member(&entity, "ext_alt_text"));
        m.width = non_negative_integer(at_path(&entity, {"original_info", "width"}));
        m.height = non_negative_integer(at_path(&entity, {"original_info", "height"}));
        out.push_back(std::move(m));
    }
    return out;
}

// The first present member of `user` among the paths, kept when a string.
std::optional<std::string> user_text(const json* user, const char* key) {
    // "core" wins over "legacy" by presence: a null under core gives no value and legacy is not
    // consulted.
    const json* v = at_path(user, {"core", key});
    if (!v) v = at_path(user, {"legacy", key});
    return string_of(v);
}

}  // namespace

std::string builtin_bearer_token() {
    // A token in the settings takes precedence over the constant. A store that does not open, a
    // value that is not a string, or one that is blank after trimming all lead to the constant.
    auto store = config::open_settings_store();
    if (store.ok()) {
        auto value = (*store)->get(kBearerTokenSettingKey);
        if (value && value->is_string()) {
            std::string_view token = util::trim_white_space(value->get_ref<const std::string&>());
            // The trimmed view points into the local value, so it has to be copied before the
            // function returns.
            if (!token.empty()) return std::string(token);
        }
    }
    return std::string(kPublicBearerToken);
}

XWebClientMetadata XWebClientMetadata::fallback() {
    XWebClientMetadata m;
    // The token is looked up at each call, so a changed setting takes effect here without a
    // restart.
    m.bearer_token = builtin_bearer_token();
    m.operation.query_id = std::string(kFallbackQueryId);
    m.operation.feature_switches.assign(std::begin(kFallbackFeatureSwitches), std::end(kFallbackFeatureSwitches));
    m.operation.field_toggles.assign(std::begin(kFallbackFieldToggles), std::end(kFallbackFieldToggles));
    return m;
}

util::Result<std::vector<std::string>> extract_x_client_script_urls(std::string_view html, std::string_view page_url) {
    auto base = url::parse(page_url);
    if (!base.ok()) return util::err("X web page URL does not parse: " + base.error());
    // Accepts single or double quotes around src. Excluding '>' before the attribute keeps a match
    // from running out of one tag into the next.
    static const RE2 kScriptSrc(R"re(<script\b[^>]*\bsrc\s*=\s*["']([^"']+)["'])re");
    re2::StringPiece input(html);
    re2::StringPiece captured;
    std::vector<std::string> out;
    // Each match moves input forward, and captured is a view into html, which therefore has to
    // outlive the loop.
    while (RE2::FindAndConsume(&input, kScriptSrc, &captured)) {
        // Attribute values may hold entities, such as &amp; for an ampersand, which must be
        // decoded before the URL is parsed. An entry that fails to decode or parse is skipped
        // without ending the scan.
        auto decoded = rss::decode_html_entities_strict(std::string_view(captured.data(), captured.size()));
        if (!decoded) continue;
        auto resolved = url::parse(*decoded, &*base);
        if (!resolved.ok()) continue;
        // The tests look at the path alone, so a script address ending in ".js?v=1" still
        // qualifies.
        std::string path = resolved->path();
        if (path.find("/responsive-web/client-web/") == std::string::npos) continue;
        if (path.size() < 3 || path.compare(path.size() - 3, 3, ".js") != 0) continue;
        out.push_back(resolved->href());
    }
    // An empty list is reported as an error, so discovery ends here and its caller can turn to
    // other metadata.
    if (out.empty()) return util::err("X web page lists no web-client scripts");
    return out;
}

std::vector<std::string> prioritize_x_client_script_urls(std::vector<std::string> urls) {
    // Discovery requests the scripts in this order and stops once it has what it needs, so main
    // scripts go first. The others keep their page order: a.js, main.1.js, b.js becomes main.1.js,
    // a.js, b.js.
    std::stable_partition(urls.begin(), urls.end(), [](const std::string& u) {
        return u.find("/main.") != std::string::npos || u.find("/main~") != std::string::npos;
    });
    return urls;
}

std::optional<std::string> extract_x_web_bearer_token_from_js(std::string_view script) {
    // The percent sign belongs to the set because tokens can contain escapes such as %3D; without
    // it the match would end early.
    static const RE2 kBearer(R"re(Bearer ([A-Za-z0-9%_.-]+))re");
    std::string token;
    if (!RE2::PartialMatch(script, kBearer, &token)) return std::nullopt;
    return token;
}

// Reads field:["a","b"] as a and b. A missing field and an empty array both give an empty vector,
// so the caller cannot tell them apart.
std::vector<std::string> capture_js_string_array_field(std::string_view text, std::string_view field) {
    RE2::Options options;
    options.set_log_errors(false);
    // The field name becomes part of the pattern unescaped, so it should be a plain identifier. A
    // name that breaks the pattern or adds a capturing group is turned away by the check below.
    RE2 list(std::string(field) + R"re(:\[([^\]]*)\])re", options);
    if (!list.ok() || list.NumberOfCapturingGroups() != 1) return {};
    re2::StringPiece content;
    if (!RE2::PartialMatch(text, list, &content)) return {};
    static const RE2 kQuoted(R"re("([^"]+)")re");
    std::vector<std::string> out;
    std::string item;
    while (RE2::FindAndConsume(&content, kQuoted, &item)) out.push_back(item);
    return out;
}

std::optional<XGraphqlOperationMetadata> extract_x_tweet_result_metadata_from_js(std::string_view script) {
    size_t pos = script.find(kOperationName);
    if (pos == std::string_view::npos) return std::nullopt;
    // The window stays within 1500 bytes before the name: a queryId further
    // back belongs to another operation, and the patterns must not run over
    // the whole (megabytes long) script.
    size_t lower = pos >= kWindowBefore ? pos - kWindowBefore : 0;
    size_t start = lower;
    // At offset 0 there is nothing to search before the name, and pos - 1 would wrap around to a
    // huge value.
    if (pos > 0) {
        // Takes the last queryId before the name, because the match below picks the first one in
        // the window. With the name at 5000 and keys at 4000 and 4960, the window starts at 4960
        // and the neighbour's id at 4000 is left out.
        size_t q = script.rfind(kQueryIdKey, pos - 1);
        if (q != std::string_view::npos && q >= lower) start = q;
    }
    // Both ends are moved to character boundaries because RE2 reads its input as UTF-8 here, and a
    // plain byte offset could cut a character in two.
    start = back_to_char_start(script, start);
    size_t end = back_to_char_start(script, std::min(script.size(), pos + kWindowAfter));
    std::string_view window = script.substr(start, end - start);

    static const RE2 kQueryId(R"re(queryId:"([^"]+)")re");
    std::string query_id;
    if (!RE2::PartialMatch(window, kQueryId, &query_id)) return std::nullopt;
    // An id that fails the check discards the whole operation, so discovery goes on to the next
    // script.
    if (!is_valid_query_id(query_id)) return std::nullopt;
    XGraphqlOperationMetadata op;
    op.query_id = std::move(query_id);
    // Either list may come back empty; the operation is still accepted, and an empty list is later
    // sent as {}.
    op.feature_switches = capture_js_string_array_field(window, "featureSwitches");
    op.field_toggles = capture_js_string_array_field(window, "fieldToggles");
    return op;
}

std::string boolean_flags_json(const std::vector<std::string>& names) {
    // The set removes duplicates and sorts, so equal name sets give the same text: b, a, b becomes
    // {"a":true,"b":true}.
    std::set<std::string> distinct(names.begin(), names.end());
    std::string out = "{";
    for (const auto& name : distinct) {
        if (out.size() > 1) out += ',';
        // By default dump throws on invalid UTF-8; with the replace handler it writes the
        // replacement character instead.
        out += json(name).dump(-1, ' ', false, json::error_handler_t::replace);
        out += ":true";
    }
    out += '}';
    return out;
}

util::Result<std::string> build_x_tweet_result_url(std::string_view status_id, const XGraphqlOperationMetadata& op) {
    // query_id enters the path as it is. Ids found by discovery have passed is_valid_query_id; any
    // other caller has to supply one that fits a path segment.
    std::string base = "https://" + std::string(content_hosts::kXWeb) + "/i/api/graphql/" + op.query_id + "/TweetResultByRestId";
    auto parsed = url::parse(base);
    if (!parsed.ok()) return util::err("X GraphQL URL does not parse: " + parsed.error());
    // Held as a JSON string so that dump adds the quotes and escapes: 123 is sent as
    // "tweetId":"123", not as a number.
    json variables_id = std::string(status_id);
    std::string variables = R"({"includePromotedContent":false,"tweetId":)" +
                            variables_id.dump(-1, ' ', false, json::error_handler_t::replace) +
                            R"(,"withCommunity":false,"withVoice":false})";
    url::Url u = std::move(parsed).value();
    u.set_query(url::serialize_form({
        {"variables", variables},
        {"features", boolean_flags_json(op.feature_switches)},
        {"fieldToggles", boolean_flags_json(op.field_toggles)},
    }));
    return u.href();
}

std::string clean_tweet_text(std::string_view text) {
    std::string out;
    size_t pos = 0;
    // Trims each line and drops blank ones, so "  a \n\n b" becomes "a\nb". When the text ends in
    // a newline, pos equals its size and the last round sees an empty line.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = util::trim_white_space(text.substr(pos, end - pos));
        if (!line.empty()) {
            if (!out.empty()) out += '\n';
            out += line;
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return out;
}

std::optional<XPreloadedTweet> extract_x_graphql_tweet(std::string_view body, std::string_view status_id) {
    // Parsing without exceptions gives a discarded value for malformed text, which is reported as
    // no post.
    json root = json::parse(body, nullptr, false);
    if (root.is_discarded()) return std::nullopt;
    const json* r = at_path(&root, {"data", "tweetResult", "result"});
    if (!r) return std::nullopt;

    const json* type = member(r, "__typename");
    // The visibility wrapper must hold the post under "tweet". A plain "Tweet" is used directly,
    // and with any other or missing type name the inner "tweet" is taken if there is one.
    if (type && type->is_string() && type->get_ref<const std::string&>() == "TweetWithVisibilityResults") {
        r = member(r, "tweet");
        if (!r) return std::nullopt;
    } else if (!(type && type->is_string() && type->get_ref<const std::string&>() == "Tweet")) {
        if (const json* inner = member(r, "tweet")) r = inner;
    }

    const json* id = member(r, "rest_id");
    if (!id) id = at_path(r, {"legacy", "id_str"});
    // The answer must carry the requested id as a string, so a different post or a numeric id is
    // refused.
    if (!id || !id->is_string() || id->get_ref<const std::string&>() != status_id) return std::nullopt;

    const json* legacy = member(r, "legacy");
    // Without a legacy object the older field names are looked up on the result itself.
    if (!legacy) legacy = r;

    // The long text comes first because full_text may hold a shortened version of a long post. The
    // first member present decides: if it is not a string, the extraction ends with nothing.
    const json* raw = at_path(r, {"note_tweet", "note_tweet_results", "result", "text"});
    if (!raw) raw = member(legacy, "full_text");
    if (!raw) raw = member(legacy, "text");
    auto raw_text = string_of(raw);
    if (!raw_text) return std::nullopt;

    std::string text = std::move(*raw_text);
    replace_note_tweet_url_entities(*r, text);
    replace_url_entities(*legacy, text);
    std::vector<XPreloadedMedia> media = collect_media(*legacy, text);
    // Cleaning comes after the link steps, since removing a media link can leave trailing spaces
    // or an empty line behind.
    text = clean_tweet_text(text);
    // A post with media but no remaining text is valid; one with neither is not.
    if (text.empty() && media.empty()) return std::nullopt;

    XPreloadedTweet tweet;
    tweet.id = std::string(status_id);
    tweet.text = std::move(text);
    tweet.media = std::move(media);
    // Author data is optional: without it the post is still returned, with both names unset.
    if (const json* user = at_path(r, {"core", "user_results", "result"})) {
        tweet.author_name = user_text(user, "name");
        tweet.screen_name = user_text(user, "screen_name");
    }
    tweet.created_at = string_of(member(legacy, "created_at"));
    return tweet;
}

namespace detail {

// Carries the bearer token alone, as this request is the one that obtains the guest token.
http::Headers guest_activation_headers(std::string_view bearer_token) {
    return {
        {"Authorization", "Bearer " + std::string(bearer_token)},
        {"User-Agent", std::string(kUserAgent)},
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Language", std::string(kAcceptLanguage)},
        {"x-twitter-active-user", "yes"},
        {"x-twitter-client-language", "ja"},
    };
}

http::Headers tweet_result_headers(std::string_view bearer_token, std::string_view guest_token,
                                   std::string_view post_url) {
    return {
        {"Authorization", "Bearer " + std::string(bearer_token)},
        {"x-guest-token", std::string(guest_token)},
        {"x-twitter-active-user", "yes"},
        {"x-twitter-client-language", "ja"},
        {"User-Agent", std::string(kUserAgent)},
        {"Accept", "*/*"},
        {"Accept-Language", std::string(kAcceptLanguage)},
        {"Referer", std::string(post_url)},
    };
}

std::optional<XWebClientMetadata> cached_metadata_for_testing() { return load_cached(); }

// Passing nullopt empties the cache, so the next resolve runs discovery again.
void set_cached_metadata_for_testing(std::optional<XWebClientMetadata> value) {
    auto guard = metadata_cache().lock();
    *guard = std::move(value);
}

}  // namespace detail

// The error texts below name at most the (redacted) URL and a status: the
// caller drops them, and none may carry a token.

runtime::Task<util::Result<std::string>> activate_x_guest_token(http::Client client, std::string bearer_token) {
    http::Client direct = without_redirects(client);
    http::Request req;
    req.method = "POST";
    req.url = "https://" + std::string(content_hosts::kXApi) + "/1.1/guest/activate.json";
    req.headers = detail::guest_activation_headers(bearer_token);
    // No body, but a length of 0 as browsers send it (servers refuse a POST
    // without one); the empty Content-Type keeps the client from adding one.
    req.body = std::string();
    req.headers.emplace_back("Content-Type", "");
    req.max_body = http::kJsonBodyLimit;
    // The task gets a name before it is awaited, so no temporary has to live across the
    // suspension; the other requests here follow the same pattern.
    auto task = direct.exchange_async(std::move(req));
    auto [resp, failure] = co_await std::move(task);
    if (failure) co_return util::err("X guest token request failed: " + failure->message);
    if (!resp->success()) co_return util::err("X guest token request answered " + http::status_text(resp->status));
    json answer = json::parse(body_text(*resp), nullptr, false);
    if (answer.is_discarded()) co_return util::err("X guest token answer is not JSON");
    auto token = string_of(member(&answer, "guest_token"));
    // An empty token is refused here rather than sent on as a blank x-guest-token header.
    if (!token || token->empty()) co_return util::err("X guest token answer has no guest_token");
    co_return std::move(*token);
}

runtime::Task<util::Result<XPreloadedTweet>> fetch_x_graphql_tweet_once(http::Client client, std::string status_id,
                                                                        std::string post_url,
                                                                        XWebClientMetadata metadata) {
    http::Client direct = without_redirects(client);
    // Each attempt obtains a new guest token, using the same bearer token as the post request that
    // follows. The restricted client is passed on, so activation reuses its redirect setting.
    auto activation = activate_x_guest_token(direct, metadata.bearer_token);
    util::Result<std::string> guest = co_await std::move(activation);
    if (!guest.ok()) co_return util::err(guest.error());
    util::Result<std::string> target = build_x_tweet_result_url(status_id, metadata.operation);
    if (!target.ok()) co_return util::err(target.error());

    http::Request req;
    req.url = std::move(*target);
    req.headers = detail::tweet_result_headers(metadata.bearer_token, *guest, post_url);
    req.max_body = http::kJsonBodyLimit;
    auto task = direct.exchange_async(std::move(req));
    auto [resp, failure] = co_await std::move(task);
    if (failure) co_return util::err("X GraphQL request failed: " + failure->message);
    if (!resp->success()) co_return util::err("X GraphQL request answered " + http::status_text(resp->status));
    // A successful status is not enough: the body must also parse and hold the requested id,
    // otherwise the attempt counts as failed and the caller may retry.
    auto tweet = extract_x_graphql_tweet(body_text(*resp), status_id);
    if (!tweet) co_return util::err("X GraphQL answer does not hold the post");
    co_return std::move(*tweet);
}

runtime::Task<util::Result<XWebClientMetadata>> discover_x_web_client_metadata(http::Client client,
                                                                               std::string page_url) {
    http::Request page_req;
    page_req.url = page_url;
    page_req.headers = {
        {"User-Agent", std::string(kUserAgent)},
        {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
        {"Accept-Language", std::string(kAcceptLanguage)},
    };
    // Discovery sends neither Authorization nor a guest token, so it can use the caller's client
    // with its own redirect setting.
    auto page_task = client.exchange_async(std::move(page_req));
    auto [page, page_failure] = co_await std::move(page_task);
    if (page_failure) co_return util::err("X web page request failed: " + page_failure->message);
    if (is_error_status(page->status)) co_return util::err("X web page answered " + http::status_text(page->status));

    auto listed = extract_x_client_script_urls(body_text(*page), page_url);
    if (!listed.ok()) co_return util::err(listed.error());
    std::vector<std::string> scripts = prioritize_x_client_script_urls(std::move(listed).value());

    std::optional<std::string> token;
    std::optional<XGraphqlOperationMetadata> operation;
    // Scripts are requested one at a time. If the token is in the first and the operation in the
    // third, the fourth is not requested. One failed request ends the discovery, even when one of
    // the two parts is already known.
    for (const std::string& script_url : scripts) {
        http::Request req;
        req.url = script_url;
        req.headers = {
            {"User-Agent", std::string(kUserAgent)},
            {"Accept", "application/javascript,text/javascript,*/*;q=0.8"},
            {"Accept-Language", std::string(kAcceptLanguage)},
            {"Referer", page_url},
        };
        auto task = client.exchange_async(std::move(req));
        auto [resp, failure] = co_await std::move(task);
        if (failure) co_return util::err("X web-client script request failed: " + failure->message);
        if (is_error_status(resp->status))
            co_return util::err("X web-client script answered " + http::status_text(resp->status));
        std::string script = body_text(*resp);
        // The first hit is kept, so a later script cannot replace a token or operation already
        // found.
        if (!token) token = extract_x_web_bearer_token_from_js(script);
        if (!operation) operation = extract_x_tweet_result_metadata_from_js(script);
        if (token && operation) break;
    }
    // The operation is required, while a missing token is filled in from the settings or the
    // built-in constant below.
    if (!operation) co_return util::err("X web-client scripts hold no TweetResultByRestId operation");
    XWebClientMetadata found;
    found.bearer_token = token ? std::move(*token) : builtin_bearer_token();
    found.operation = std::move(*operation);
    co_return found;
}

runtime::Task<XWebClientMetadata> resolve_x_web_client_metadata(http::Client client, std::string page_url) {
    // A cached value is used without an age check. An outdated one is replaced through the refresh
    // that follows a failed fetch.
    if (auto cached = load_cached()) co_return std::move(*cached);
    auto task = discover_x_web_client_metadata(client, page_url);
    util::Result<XWebClientMetadata> found = co_await std::move(task);
    if (!found.ok()) {
        logging::debug(kTarget, "X Web metadata discovery failed, using fallback metadata");
        // The fallback is not stored, so the next fetch tries discovery again instead of staying
        // on built-in values.
        co_return XWebClientMetadata::fallback();
    }
    // Another fetch may have stored meanwhile; the later store wins.
    store_cached(*found);
    co_return std::move(found).value();
}

runtime::Task<util::Result<XWebClientMetadata>> refresh_x_web_client_metadata(http::Client client,
                                                                              std::string page_url) {
    auto task = discover_x_web_client_metadata(client, page_url);
    util::Result<XWebClientMetadata> found = co_await std::move(task);
    // Skips reading the cache, and on failure leaves the cached value in place.
    if (found.ok()) store_cached(*found);
    co_return found;
}

runtime::Task<util::Result<XPreloadedTweet>> fetch_x_graphql_tweet(http::Client client, std::string status_id,
                                                                   std::string post_url) {
    auto resolve_task = resolve_x_web_client_metadata(client, post_url);
    XWebClientMetadata first = co_await std::move(resolve_task);
    // Passes a copy of first, because the original is needed below to judge whether other metadata
    // differs.
    auto first_task = fetch_x_graphql_tweet_once(client, status_id, post_url, first);
    util::Result<XPreloadedTweet> attempt = co_await std::move(first_task);
    if (attempt.ok()) co_return attempt;

    // Any failure leads here, whether from the network, the status or the content of the answer.
    auto refresh_task = refresh_x_web_client_metadata(client, post_url);
    util::Result<XWebClientMetadata> refreshed = co_await std::move(refresh_task);
    std::optional<XWebClientMetadata> retry;
    // Repeating the request with equal metadata would gain little, so a retry needs a difference.
    // If the first try used a cached id A and the refresh finds B, B is used; if it finds A again
    // or fails, the built-in metadata is tried, provided it differs from the first.
    if (refreshed.ok() && *refreshed != first) {
        retry = std::move(refreshed).value();
    } else if (XWebClientMetadata builtin = XWebClientMetadata::fallback(); builtin != first) {
        retry = std::move(builtin);
    }
    // With nothing different to try, the caller receives the first attempt's error.
    if (!retry) co_return attempt;
    auto second_task = fetch_x_graphql_tweet_once(client, status_id, post_url, std::move(*retry));
    util::Result<XPreloadedTweet> second = co_await std::move(second_task);
    // After a retry its result stands, so a second failure replaces the first error.
    co_return second;
}

}  // namespace x_post
