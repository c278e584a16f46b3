// Perspectives: the prompt, the reading of the reply, the store, the job and
// its events, the pipeline's step and the three commands.
#include "perspectives/perspectives.h"

#include <atomic>
#include <memory>

#include "clips/automation/automation.h"
#include "config/app_config.h"
#include "lib/app.h"
#include "lib/commands.h"
#include "llm/prepare.h"
#include "llm/provider.h"
#include "llm/structured.h"
#include "llm/transport.h"
#include "llm/usage.h"
#include "llm_queue/llm_queue.h"
#include "logging/logging.h"
#include "util/json_util.h"
#include "util/text.h"

namespace perspectives {
namespace {

constexpr std::string_view kTarget = "farrowlune::perspectives";
using clips::db::ClipsState;
using llm::SummaryError;
using Generated = std::variant<std::vector<Perspective>, SummaryError>;

// The key names asked for here are the ones check_reply and read_drafts look up, so a renamed key
// has to change in all three places. The text ends with an empty line because perspectives_prompt
// appends the title straight after it.
constexpr std::string_view kPrompt =
    "Read the article below and write 3 to 5 perspectives on it: short reactions that different thoughtful "
    "readers could have (agreement, doubt, a question, a link to something else, a practical consequence).\n"
    "For each perspective give:\n"
    "- \"label\": a few words naming the reader or the angle,\n"
    "- \"emoji\": one emoji that fits it,\n"
    "- \"content\": the reaction itself, one to three sentences,\n"
    "- \"anchor\": the passage of the article the reaction responds to, quoted exactly, character for "
    "character, a sentence or less.\n"
    "Answer with JSON only, in this form:\n"
    "{\"perspectives\":[{\"label\":\"...\",\"emoji\":\"...\",\"content\":\"...\",\"anchor\":\"...\"}]}\n\n";

// Columns are read by position, in the order of the SELECT in load_perspectives; adding or moving
// a column means changing both. A NULL anchor is read as "", so callers have one form of "no
// anchor" to test for.
Perspective read_row(const clips::db::Statement& st) {
    Perspective p;
    p.id = st.column_int64(0);
    p.clip_id = st.column_int64(1);
    p.label = st.column_text(2);
    p.emoji = st.column_opt_text(3);
    p.content = st.column_text(4);
    p.anchor_text = st.column_opt_text(5).value_or("");
    p.model = st.column_opt_text(6);
    p.tokens_used = st.column_opt_int64(7);
    p.created_at = st.column_int64(8);
    return p;
}

// Gives the member trimmed, or nothing when it is missing or not a string. A blank string comes
// back as "", not as nothing, so callers test for both: "  Sceptic " gives "Sceptic", "   " gives
// "", and the number 5 gives nothing.
std::optional<std::string> text_member(const nlohmann::json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return std::string(util::trim_white_space(it->get_ref<const std::string&>()));
}

// The one outcome for a clip deleted meanwhile, used by the queue wrappers and by a store that
// finds the clip gone. generate compares this error type to keep such an end silent, so the two
// texts must stay equal.
SummaryError cancellation() {
    return SummaryError::make("clip_cancelled", "Perspectives generation cancelled because the clip was deleted.");
}

std::string not_found_text(int64_t clip_id) { return "Clip " + std::to_string(clip_id) + " was not found"; }

// The clip's title and content; an error text for a missing clip or one
// without content.
struct Source {
    std::optional<std::string> error;
    std::string title, content;
};

// Either `error` is set or title and content are, never both. The tests run from the outside in: a
// failed query, no row, then content that is NULL or only white space. The database lock is held
// until the return, so both callers run this through spawn_blocking.
Source read_source(const ClipsState& state, int64_t clip_id) {
    Source s;
    auto db = state.lock();
    auto row = db->query_row("SELECT title, content FROM clips WHERE id = ?1",
                             [](const clips::db::Statement& st) { return std::pair(st.column_text(0), st.column_opt_text(1)); },
                             clip_id);
    if (!row.ok()) {
        s.error = row.error();
    } else if (!*row) {
        s.error = not_found_text(clip_id);
    } else if (!(*row)->second || util::trim_white_space(*(*row)->second).empty()) {
        s.error = SummaryError::content_not_found().message;
    } else {
        s.title = std::move((*row)->first);
        // The content is passed on untrimmed, as the database holds it, because read_drafts later
        // looks for each anchor in exactly this text.
        s.content = std::move(*(*row)->second);
    }
    return s;
}

// The work done inside the job: ask the model, record the usage, pick the usable items, store
// them. All but `app` is taken by value, so the coroutine frame owns it across every suspension;
// `app` must outlive the task. The result is the rows as stored, ids included, or the error that
// generate will report.
runtime::Task<Generated> job_body(lib::App& app, ClipsState state, int64_t clip_id, llm::LlmProvider provider,
                                  std::vector<llm::Message> messages, std::string content) {
    const std::string key = provider.api_key.value_or("");
    auto call = llm::completion_json_with_provider(provider, std::move(messages), std::nullopt, std::nullopt, false,
                                                   check_reply);
    llm::JsonOutcome outcome = co_await std::move(call);
    if (auto* e = std::get_if<SummaryError>(&outcome)) {
        // This message goes on to the "ai-error" event and the command's reply, so the key is
        // taken out here, before the text leaves the job.
        e->message = llm::scrub_key(std::move(e->message), key);
        co_return std::move(*e);
    }
    auto& done = std::get<llm::JsonCompletion>(outcome);
    // Usage is recorded before the items are judged, so a reply with nothing worth keeping still
    // counts its tokens. A failure to record is only logged: it must not cost the user a reply
    // that has already arrived.
    if (done.usage) {
        auto record = [&app, usage = *done.usage] {
            auto logged = llm::update_token_usage(app, usage);
            if (!logged.ok())
                logging::error(kTarget, "Failed to update perspectives token usage", {logging::str("error", logged.error())});
        };
        auto record_task = runtime::spawn_blocking(record);
        co_await std::move(record_task);
    }
    std::vector<Draft> drafts = read_drafts(done.value, content);
    // Stopping here keeps the perspectives the clip already has. With an empty list
    // replace_perspectives would delete the old rows and insert none.
    if (drafts.empty()) co_return SummaryError::make("api_error", "The model returned no usable perspectives.");

    std::optional<int64_t> tokens;
    if (done.usage) tokens = done.usage->total_tokens;
    // The closure runs on the blocking pool and so carries its own copies. It takes the lock
    // inside, which keeps the lock from being held while this coroutine is suspended.
    auto store = [state, clip_id, drafts = std::move(drafts), model = provider.model, tokens] {
        auto db = state.lock();
        return replace_perspectives(*db, clip_id, drafts, model, tokens);
    };
    auto store_task = runtime::spawn_blocking(store);
    util::Result<std::optional<std::vector<Perspective>>> stored = co_await std::move(store_task);
    if (!stored.ok())
        co_return SummaryError::make("db_error", "Failed to save perspectives for clip " + std::to_string(clip_id) + ": " +
                                                     stored.error());
    // Two layers: a failed Result was a database error, while a good one holding nothing means
    // that the clip was deleted while the model was answering.
    if (!*stored) co_return cancellation();
    co_return std::move(**stored);
}

// Runs the generation as the given job, or as a new one of `priority`, and
// sends its end events. The error of a failure, already reported.
runtime::Task<Generated> generate(lib::App& app, ClipsState state, int64_t clip_id, Source source,
                                  llm::LlmProvider provider, std::optional<uint64_t> job_id,
                                  llm_queue::AiJobPriority priority, std::string_view operation) {
    std::vector<llm::Message> messages{{"user", perspectives_prompt(source.title, source.content)}};
    const std::string language = config::load_app_config(app).resolve_preferred_language();
    llm::inject_language_instruction(messages, language.empty() ? std::nullopt : std::optional<std::string>(language));
    // An ordinary lambda that calls the coroutine, not a coroutine itself. job_body receives
    // copies of the captures as parameters, so its frame does not depend on this closure staying
    // alive; a coroutine lambda would read its captures through the closure object after each
    // suspension.
    auto body = [&app, state, clip_id, provider = std::move(provider), messages = std::move(messages),
                 content = source.content] { return job_body(app, state, clip_id, provider, messages, content); };

    Generated result;
    // With a job id the entry is already in the queue and `priority` has no effect; otherwise a
    // new entry is described and queued. Both ways hand over the same cancellation result for a
    // deleted clip.
    if (job_id) {
        auto run = clips::automation::run_clip_queued_ai_job_or_cancelled<std::vector<Perspective>>(
            app, state, clip_id, *job_id, cancellation(), std::move(body));
        result = co_await std::move(run);
    } else {
        llm_queue::AiJobDescriptor d;
        d.clip_id = clip_id;
        d.title = source.title;
        d.kind = llm_queue::AiJobKind::Perspectives;
        d.priority = priority;
        auto run = clips::automation::run_clip_ai_job_or_cancelled<std::vector<Perspective>>(
            app, state, clip_id, std::move(d), cancellation(), std::move(body));
        result = co_await std::move(run);
    }
    // Ended by the exit: the job stays for the next start, nothing shown.
    if (app.exiting()) co_return result;
    // Three ends remain: a deleted clip is only logged, any other error sends one "ai-error", and
    // success sends "perspectives-generated" with the full list. Callers must not report the
    // failure a second time.
    if (auto* e = std::get_if<SummaryError>(&result)) {
        if (e->error_type == "clip_cancelled") {
            logging::info(kTarget, "Perspectives dropped: clip deleted", {logging::num("clip_id", clip_id)});
        } else {
            // `operation` is what tells listeners the two origins apart: "perspectives" for a
            // request, "auto_perspectives" for the pipeline.
            nlohmann::json payload{{"operation", std::string(operation)},
                                   {"clip_id", clip_id},
                                   {"error_type", e->error_type},
                                   {"message", e->message},
                                   {"status_code", e->status_code}};
            if (auto failed = app.try_emit("ai-error", payload))
                logging::error(kTarget, "Failed to emit perspectives ai-error event",
                               {logging::num("clip_id", clip_id), logging::str("emit_error", *failed)});
        }
        co_return result;
    }
    nlohmann::ordered_json payload;
    payload["id"] = clip_id;
    payload["perspectives"] = util::to_json_array(std::get<std::vector<Perspective>>(result));
    app.emit_quietly("perspectives-generated", payload);
    co_return result;
}

// The request path does not look for existing perspectives: a successful run replaces them. It
// waits for the job to end and answers with the stored list. A clip that cannot be read is
// answered with the error alone, since nothing has been announced yet.
runtime::Task<lib::Reply> generate_article_perspectives(lib::App& app, ClipsState state, int64_t clip_id) {
    auto read = [state, clip_id] { return read_source(state, clip_id); };
    auto read_task = runtime::spawn_blocking(read);
    Source source = co_await std::move(read_task);
    if (source.error) co_return lib::err_reply(*source.error);
    auto find = [&app] { return llm::active_provider(app); };
    auto find_task = runtime::spawn_blocking(find);
    std::optional<llm::LlmProvider> provider = co_await std::move(find_task);
    if (!provider) {
        // generate sends the error event for failures of the job, but it is not reached here, so
        // the event is built by hand with the same fields. The status code is 0 because no request
        // was made.
        const SummaryError none = SummaryError::no_provider();
        app.emit_quietly("ai-error", nlohmann::json{{"operation", "perspectives"},
                                                    {"clip_id", clip_id},
                                                    {"error_type", none.error_type},
                                                    {"message", none.message},
                                                    {"status_code", 0}});
        co_return lib::err_reply(none.message);
    }
    // Sent only once both the content and the provider are in hand, so the refusals above never
    // leave a start without an end.
    app.emit_quietly("perspectives-started", nlohmann::json{{"id", clip_id}});
    auto run = generate(app, state, clip_id, std::move(source), std::move(*provider), std::nullopt,
                        llm_queue::AiJobPriority::Manual, "perspectives");
    Generated result = co_await std::move(run);
    if (auto* e = std::get_if<SummaryError>(&result)) co_return lib::err_reply(e->message);
    co_return lib::ok_ordered(util::to_json_array(std::get<std::vector<Perspective>>(result)));
}

}  // namespace

// ordered_json keeps the keys in the order they are assigned, where plain json would sort them.
// The names are camelCase for the front end and differ from the column names.
nlohmann::ordered_json to_json(const Perspective& p) {
    nlohmann::ordered_json j;
    j["id"] = p.id;
    j["clipId"] = p.clip_id;
    j["label"] = p.label;
    j["emoji"] = util::json_or_null(p.emoji);
    j["content"] = p.content;
    j["anchorText"] = p.anchor_text;
    j["model"] = util::json_or_null(p.model);
    j["tokensUsed"] = util::json_or_null(p.tokens_used);
    j["createdAt"] = p.created_at;
    return j;
}

// Only the content is cut, the title goes in whole: an article of 20,000 characters contributes
// its first 12,000. read_drafts still searches the full content for anchors.
std::string perspectives_prompt(const std::string& title, const std::string& content) {
    std::string s(kPrompt);
    s += "Title: " + title + "\n\nArticle:\n";
    s += util::first_chars(content, kArticleChars);
    return s;
}

// Judges the outer shape only. {"perspectives": []} passes, and so does a list with malformed
// items, because read_drafts drops those one by one; a single bad item should not fail the whole
// reply.
std::optional<std::string> check_reply(const nlohmann::json& reply) {
    if (!reply.is_object()) return std::string("invalid type: expected struct PerspectivesOutput");
    auto it = reply.find("perspectives");
    if (it == reply.end()) return std::string("missing field `perspectives`");
    if (!it->is_array()) return std::string("invalid type: `perspectives` is not a sequence");
    return std::nullopt;
}

std::vector<Draft> read_drafts(const nlohmann::json& reply, const std::string& content) {
    std::vector<Draft> out;
    // Besides refusing a wrong shape, this makes the lookup below valid: operator[] on a const
    // json requires the key to exist.
    if (check_reply(reply)) return out;
    for (const auto& item : reply["perspectives"]) {
        // The limit counts items kept, not items seen. Of 14 items whose first 3 are blank, items
        // 4 to 13 are kept and the last one is not read.
        if (out.size() == kMaxKept) break;
        if (!item.is_object()) continue;
        auto label = text_member(item, "label");
        auto text = text_member(item, "content");
        if (!label || label->empty() || !text || text->empty()) continue;
        Draft d;
        d.label = std::move(*label);
        d.content = std::move(*text);
        // A missing, non-string or blank emoji leaves the optional empty and does not cost the
        // item, unlike a blank label or content.
        if (auto emoji = text_member(item, "emoji"); emoji && !emoji->empty()) d.emoji = std::move(*emoji);
        // A quotation the article does not hold would point nowhere.
        if (auto anchor = text_member(item, "anchor"); anchor && !anchor->empty() && content.find(*anchor) != std::string::npos)
            d.anchor_text = std::move(*anchor);
        out.push_back(std::move(d));
    }
    return out;
}

// A clip without perspectives, or an id that matches no clip, gives an empty list, not an error.
util::Result<std::vector<Perspective>> load_perspectives(clips::db::Connection& conn, int64_t clip_id) {
    return conn.query_all("SELECT id, clip_id, label, emoji, content, anchor_text, model, tokens_used, created_at "
                          "FROM article_perspectives WHERE clip_id = ?1 ORDER BY id ASC",
                          read_row, clip_id);
}

// Opens no transaction of its own, so replace_perspectives can call it inside the one it holds.
// Deleting where there are no rows counts as success.
util::Status delete_perspectives(clips::db::Connection& conn, int64_t clip_id) {
    TRY_STATUS(conn.execute("DELETE FROM article_perspectives WHERE clip_id = ?1", clip_id));
    return util::ok();
}

util::Result<std::optional<std::vector<Perspective>>> replace_perspectives(clips::db::Connection& conn, int64_t clip_id,
                                                                          const std::vector<Draft>& drafts,
                                                                          const std::string& model,
                                                                          std::optional<int64_t> tokens_used) {
    using Out = std::optional<std::vector<Perspective>>;
    // Each step below returns on failure, so commit is reached only when the delete, all the
    // inserts and the read back have succeeded.
    TRY_ASSIGN(auto tx, clips::db::Transaction::begin(conn));
    TRY_ASSIGN(int64_t exists, conn.query_scalar<int64_t>("SELECT EXISTS (SELECT 1 FROM clips WHERE id = ?1)", clip_id));
    // The job may have waited long enough for the clip to be deleted. Nothing has been written at
    // this point, so leaving without a commit loses nothing.
    if (!exists) return Out();
    TRY_STATUS(delete_perspectives(conn, clip_id));
    // Taken once, so the whole set shares one creation time.
    const int64_t now = clips::db::now_unix_secs();
    for (const Draft& d : drafts) {
        TRY_STATUS(conn.execute("INSERT INTO article_perspectives (clip_id, label, emoji, content, anchor_text, model, "
                                "tokens_used, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                clip_id, d.label, d.emoji, d.content, d.anchor_text, model, tokens_used, now));
    }
    // Read back for the ids the database assigned, and before the commit, so that a failed read
    // does not report an error over a set already replaced.
    TRY_ASSIGN(std::vector<Perspective> stored, load_perspectives(conn, clip_id));
    TRY_STATUS(tx.commit());
    return Out(std::move(stored));
}

// `queued_job` is a reference used after several suspensions, so the caller must keep the variable
// alive until the task has finished. The early returns all come before the slot is touched.
runtime::Task<util::Status> generate_perspectives_if_empty(lib::App& app, ClipsState state,
                                                            std::optional<uint64_t>& queued_job, int64_t clip_id) {
    const config::AppConfig cfg = config::load_app_config(app);
    if (!cfg.enable_perspectives_feature) {
        logging::info(kTarget, "Skipping auto-perspectives: disabled in settings", {logging::num("clip_id", clip_id)});
        co_return util::ok();
    }
    auto none_yet = [state, clip_id] { return clips::automation::should_generate_auto_perspectives(state, clip_id); };
    auto none_task = runtime::spawn_blocking(none_yet);
    if (!co_await std::move(none_task)) {
        logging::info(kTarget, "Skipping auto-perspectives: already exists", {logging::num("clip_id", clip_id)});
        co_return util::ok();
    }
    auto find = [&app] { return llm::active_provider(app); };
    auto find_task = runtime::spawn_blocking(find);
    std::optional<llm::LlmProvider> provider = co_await std::move(find_task);
    // Unlike the command, this sends no event: nobody asked for the run, so the text goes only to
    // the caller.
    if (!provider) co_return util::err("No active AI provider configured");
    auto read = [state, clip_id] { return read_source(state, clip_id); };
    auto read_task = runtime::spawn_blocking(read);
    Source source = co_await std::move(read_task);
    if (source.error) co_return util::err(*source.error);

    app.emit_quietly("perspectives-started", nlohmann::json{{"id", clip_id}});
    logging::info(kTarget, "Starting auto-perspectives generation", {logging::num("clip_id", clip_id)});
    // The id is taken and the slot emptied before the wait, since a job still in the slot is one
    // the caller cancels. A slot holding 7 gives job_id 7 and is left empty; an empty slot makes
    // generate queue a new background job.
    std::optional<uint64_t> job_id = queued_job;
    queued_job.reset();
    auto run = generate(app, state, clip_id, std::move(source), std::move(*provider), job_id,
                        llm_queue::AiJobPriority::Background, "auto_perspectives");
    Generated result = co_await std::move(run);
    // generate has already dealt with any event. A clip deleted meanwhile also arrives here as an
    // error text, although nothing was shown for it.
    if (auto* e = std::get_if<SummaryError>(&result)) co_return util::err(e->message);
    co_return util::ok();
}

FARROWLUNE_COMMANDS(register_perspectives_commands) {
    table.attach_sync("get_article_perspectives", [](lib::Invocation& inv) {
        const int64_t clip_id = inv.get<int64_t>("clipId");
        auto state = inv.state<ClipsState>();
        // The lock is held while the rows are read and the reply is built from them, then released
        // on return.
        auto db = state->lock();
        return lib::from_records(load_perspectives(*db, clip_id));
    });
    table.attach_sync("delete_article_perspectives", [](lib::Invocation& inv) {
        const int64_t clip_id = inv.get<int64_t>("clipId");
        auto state = inv.state<ClipsState>();
        auto db = state->lock();
        return lib::from_status(delete_perspectives(*db, clip_id));
    });
    // The lambda captures nothing; what must survive the suspension lives in its frame. The shared
    // pointer keeps the invocation alive, and the state is copied out of it.
    table.attach_async("generate_article_perspectives", [](std::shared_ptr<lib::Invocation> inv) -> runtime::Task<lib::Reply> {
        const int64_t clip_id = inv->get<int64_t>("clipId");
        ClipsState state = *inv->state<ClipsState>();
        auto run = generate_article_perspectives(inv->app(), state, clip_id);
        co_return co_await std::move(run);
    });
}

}  // namespace perspectives
