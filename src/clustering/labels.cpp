/*
 * Looks up and stores cluster names in cluster_labels_cache, keyed by text hash and limited in
 * time. A save stamps the row with the second it expires and a lookup serves it only while that
 * second lies ahead, so both go by the same clock. A failed query comes back as an error, while a
 * missing, expired or blank row is an ordinary miss.
 */
#include "clustering/labels.h"

#include "clips/db/retry.h"
#include "logging/logging.h"
#include "util/text.h"

namespace clustering {
namespace {
constexpr std::string_view kTarget = "farrowlune::clustering";
}

util::Result<std::optional<CachedLabel>> check_label_cache(const clips::db::ClipsState& state, std::string_view text_hash) {
    auto db = state.lock();
    TRY_ASSIGN(auto row, db->query_row(
                             "SELECT label, emoji, description, prompt_tokens, completion_tokens, total_tokens FROM "
                             "cluster_labels_cache WHERE text_hash = ?1 AND expires_at > ?2",
                             [](const clips::db::Statement& st) {
                                 CachedLabel l;
                                 l.label = st.column_text(0);
                                 l.emoji = st.column_text(1);
                                 l.description = st.column_text(2);
                                 // Token counts are read as 64-bit integers and handed on as
                                 // 32-bit ones, so values out of range are pinned: a plain cast
                                 // would turn -1 into 4294967295, the clamp gives 0.
                                 auto u32 = [&](int c) {
                                     const int64_t v = st.column_int64(c);
                                     return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
                                 };
                                 l.usage = {u32(3), u32(4), u32(5)};
                                 return l;
                             },
                             text_hash, clips::db::now_unix_secs()));
    if (!row || util::trim_white_space(row->label).empty()) return std::optional<CachedLabel>();
    logging::debug(kTarget, " Cache hit: " + row->label);
    return row;
}

util::Status save_label_to_cache(const clips::db::ClipsState& state, std::string_view text_hash, const CachedLabel& label,
                                 int64_t ttl_secs) {
    TRY_STATUS(clips::db::run_db_op_retry(state, "save_label_to_cache", [&](clips::db::Connection& c) -> util::Status {
        // Read inside the retried operation, so a late attempt still grants the full lifetime.
        // With now = 1000 and ttl_secs = 60 the row is served at 1059 and is a miss at 1060; a ttl
        // of zero or less is a miss at once.
        const int64_t now = clips::db::now_unix_secs();
        TRY_STATUS(c.execute("INSERT OR REPLACE INTO cluster_labels_cache (text_hash, label, emoji, description, "
                             "prompt_tokens, completion_tokens, total_tokens, created_at, expires_at) VALUES "
                             "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                             text_hash, label.label, label.emoji, label.description,
                             static_cast<int64_t>(label.usage.prompt_tokens),
                             static_cast<int64_t>(label.usage.completion_tokens),
                             static_cast<int64_t>(label.usage.total_tokens), now, now + ttl_secs));
        return {};
    }));
    logging::debug(kTarget, "Cache saved: " + std::string(text_hash));
    return {};
}

}  // namespace clustering
