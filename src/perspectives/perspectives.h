#pragma once
// Perspectives of a clip: three to five short imagined reader reactions,
// each anchored to a quotation of the article, written by the active model
// through the AI job queue, on request (manual priority) or by the saved
// clip's pipeline (background priority).
//
// Decisions this module makes:
// - The model sees one fixed prompt with the title and the first 12,000
//   characters of the content, and the reply-language instruction; it
//   answers {"perspectives": [{"label", "emoji", "content", "anchor"}]}
//   through the structured completion (the on-device model's trim allowed).
//   A reply without that list is a failed reply.
// - Items with a blank label or content (or that are no object) are dropped,
//   at most 10 are kept; labels and contents are stored trimmed; an anchor
//   not found verbatim in the content is stored as ''; a blank emoji as NULL.
//   Model output is stored as text and never interpreted.
// - The clip's perspectives are replaced in one transaction, inside the job,
//   before it completes; a failed store fails the job ("db_error"). A clip
//   gone meanwhile stores nothing ("clip_cancelled", no error shown).
// - Usage is recorded without a provider (the "unknown" row).
// - The pipeline's step with no active provider, or a clip without content,
//   returns its error text without events and leaves its job to the caller.
//
// Locks: the database lock is held for one short section at a time, on the
// blocking pool, never across a wait for the queue or the provider.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "llm/types.h"
#include "runtime/runtime.h"
#include "util/result.h"

namespace lib {
class App;
}

namespace perspectives {

struct Perspective {
    int64_t id = 0;
    int64_t clip_id = 0;
    std::string label;
    std::optional<std::string> emoji;
    std::string content;
    std::string anchor_text;
    std::optional<std::string> model;
    std::optional<int64_t> tokens_used;
    int64_t created_at = 0;
};
// {id, clipId, label, emoji, content, anchorText, model, tokensUsed,
// createdAt}, null when absent.
nlohmann::ordered_json to_json(const Perspective& p);

inline constexpr size_t kArticleChars = 12000;
inline constexpr size_t kMaxKept = 10;

// One item of the model's reply as it will be stored.
struct Draft {
    std::string label;
    std::optional<std::string> emoji;
    std::string content;
    std::string anchor_text;
};

// The prompt the model gets.
std::string perspectives_prompt(const std::string& title, const std::string& content);
// Nothing when the reply holds a "perspectives" list, else the reason.
std::optional<std::string> check_reply(const nlohmann::json& reply);
// The items worth storing, by the rules above.
std::vector<Draft> read_drafts(const nlohmann::json& reply, const std::string& content);

// A clip's stored perspectives by id.
util::Result<std::vector<Perspective>> load_perspectives(clips::db::Connection& conn, int64_t clip_id);
util::Status delete_perspectives(clips::db::Connection& conn, int64_t clip_id);
// Replaces the clip's perspectives in one transaction; nothing when the clip
// is gone.
util::Result<std::optional<std::vector<Perspective>>> replace_perspectives(clips::db::Connection& conn, int64_t clip_id,
                                                                          const std::vector<Draft>& drafts,
                                                                          const std::string& model,
                                                                          std::optional<int64_t> tokens_used);

// The automatic pipeline's step. Does nothing when the feature is off or
// the clip already has perspectives ("Skipping auto-perspectives: disabled
// in settings" / "... already exists"), leaving `queued_job` as it was. When
// it generates, it takes the job out of `queued_job` (or enqueues its own)
// and emits its own events. The slot is emptied only when the work starts:
// the caller cancels a job still left there. Errors are texts for the
// caller's log.
runtime::Task<util::Status> generate_perspectives_if_empty(lib::App& app, clips::db::ClipsState state,
                                                            std::optional<uint64_t>& queued_job, int64_t clip_id);

}  // namespace perspectives
