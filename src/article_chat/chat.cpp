// The stored conversation of a clip and the request built from it.
#include "article_chat/chat.h"

#include "clips/db/clips_state.h"
#include "llm/prepare.h"
#include "util/json_util.h"
#include "util/text.h"

namespace article_chat {
namespace {

// read_row reads by position, from 0 for id to 6 for tokens_used, so a change of order or a new
// column here has to be made there too.
constexpr std::string_view kColumns = "id, clip_id, role, content, created_at, model, tokens_used";

ChatMessage read_row(const clips::db::Statement& st) {
    ChatMessage m;
    m.id = st.column_int64(0);
    m.clip_id = st.column_int64(1);
    m.role = st.column_text(2);
    m.content = st.column_text(3);
    m.created_at = st.column_int64(4);
    m.model = st.column_opt_text(5);
    m.tokens_used = st.column_opt_int64(6);
    return m;
}

constexpr std::string_view kInstruction =
    "You are a helpful reading assistant. The user is reading the article below and asks you about it. "
    "Answer from the article; when it does not hold the answer, say so before drawing on general knowledge. "
    "Be concise and clear.";

}  // namespace

nlohmann::ordered_json to_json(const ChatMessage& m) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["clipId"] = m.clip_id;
    j["role"] = m.role;
    j["content"] = m.content;
    j["createdAt"] = m.created_at;
    j["model"] = util::json_or_null(m.model);
    j["tokensUsed"] = util::json_or_null(m.tokens_used);
    return j;
}

util::Result<std::vector<ChatMessage>> load_history(clips::db::Connection& conn, int64_t clip_id) {
    // created_at counts whole seconds, so a question and its answer can share one value. The id
    // breaks the tie; without it they could come back swapped, and answered_exchanges, which pairs
    // neighbours, would lose the exchange.
    return conn.query_all("SELECT " + std::string(kColumns) +
                              " FROM article_chats WHERE clip_id = ?1 ORDER BY created_at ASC, id ASC",
                          read_row, clip_id);
}

util::Result<bool> has_history(clips::db::Connection& conn, int64_t clip_id) {
    TRY_ASSIGN(int64_t n, conn.query_scalar<int64_t>("SELECT EXISTS (SELECT 1 FROM article_chats WHERE clip_id = ?1)", clip_id));
    return n != 0;
}

util::Status delete_history(clips::db::Connection& conn, int64_t clip_id) {
    TRY_STATUS(conn.execute("DELETE FROM article_chats WHERE clip_id = ?1", clip_id));
    return util::ok();
}

util::Result<ChatMessage> store_message(clips::db::Connection& conn, int64_t clip_id, const std::string& role,
                                        const std::string& content, const std::optional<std::string>& model,
                                        const std::optional<int64_t>& tokens_used) {
    // Read once, so that the stored row and the returned message carry the same time.
    const int64_t now = clips::db::now_unix_secs();
    TRY_STATUS(conn.execute(
        "INSERT INTO article_chats (clip_id, role, content, created_at, model, tokens_used) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        clip_id, role, content, now, model, tokens_used));
    ChatMessage m;
    // Has to follow the insert directly on the same connection, since another insert in between
    // would change the value. The other fields come from the arguments and are not read back.
    m.id = conn.last_insert_rowid();
    m.clip_id = clip_id;
    m.role = role;
    m.content = content;
    m.created_at = now;
    m.model = model;
    m.tokens_used = tokens_used;
    return m;
}

std::string build_system_prompt(const ChatContext& ctx) {
    // A missing or negative length means the default, 0 means the whole article, and a positive
    // one, say 300, keeps the first 300 characters.
    int32_t limit = ctx.context_length.value_or(kDefaultContextChars);
    if (limit < 0) limit = kDefaultContextChars;
    const std::string_view article =
        limit == 0 ? std::string_view(ctx.content) : util::first_chars(ctx.content, static_cast<size_t>(limit));

    std::string s(kInstruction);
    s += "\n\nTitle: " + ctx.title;
    s += "\n\nArticle:\n";
    s += article;
    if (!ctx.persona_inline.empty()) s += "\n\n" + ctx.persona_inline;
    // Trimming only decides whether there is anything to add; the text itself goes in untrimmed.
    if (ctx.system_prompt && !util::trim_white_space(*ctx.system_prompt).empty())
        s += "\n\nAdditional instructions from the user:\n" + *ctx.system_prompt;
    if (!ctx.language.empty()) s += "\n\nAlways reply in " + llm::get_language_name(ctx.language) + ".";
    return s;
}

// Pairs a user message with the assistant message right after it and drops the rest. From user Q1,
// user Q2, assistant A2, user Q3, only Q2 with A2 remains. The limit counts pairs, not messages: 0
// sends no history, and a negative one means the default.
std::vector<llm::Message> answered_exchanges(const std::vector<ChatMessage>& history, std::optional<int32_t> limit) {
    int32_t keep = limit.value_or(kDefaultHistoryExchanges);
    if (keep < 0) keep = kDefaultHistoryExchanges;
    std::vector<std::pair<const ChatMessage*, const ChatMessage*>> pairs;
    for (size_t i = 0; i + 1 < history.size(); ++i) {
        if (history[i].role == "user" && history[i + 1].role == "assistant") {
            pairs.emplace_back(&history[i], &history[i + 1]);
            ++i;
        }
    }
    // Compared before subtracting, because the sizes are unsigned and would wrap. With 5 pairs and
    // keep 2, from is 3 and the newest two stay; with 1 pair it is 0.
    const size_t from = pairs.size() > static_cast<size_t>(keep) ? pairs.size() - static_cast<size_t>(keep) : 0;
    std::vector<llm::Message> out;
    for (size_t i = from; i < pairs.size(); ++i) {
        out.push_back({"user", pairs[i].first->content});
        out.push_back({"assistant", pairs[i].second->content});
    }
    return out;
}

std::vector<llm::Message> build_chat_messages(const ChatContext& ctx, const std::vector<ChatMessage>& history,
                                              const std::string& question) {
    std::vector<llm::Message> out{{"system", build_system_prompt(ctx)}};
    // If the history already ends with the stored question, it has no answer yet and is left out
    // here, so the question is sent once.
    for (auto& m : answered_exchanges(history, ctx.history_limit)) out.push_back(std::move(m));
    out.push_back({"user", question});
    return out;
}

}  // namespace article_chat
