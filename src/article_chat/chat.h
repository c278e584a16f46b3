#pragma once
// The chat about one saved article: the stored conversation of a clip, and
// the question whose answer streams from the active provider while the
// reader watches. The answer runs as a chat job of the AI job queue
// (interactive, never written to ai_jobs), so it waits for nothing but the
// job already running, and is dropped when its clip goes away meanwhile.
//
// Decisions this module makes:
// - Only an answer that arrived whole is stored. A stream that ends in an
//   error event, breaks off, is cancelled or brings no text stores no
//   assistant row; the question stays and the reply is the error's text.
//   An unanswered question is left out of later requests.
// - The answer is stored (with the model and the total tokens) before the
//   job completes; a failed store fails the job and the reply.
// - The request: one system message (the fixed instruction, the title, the
//   first `articleChatContextLength` characters of the content, the persona,
//   the user's own instruction, the reply language), then the last
//   `articleChatHistoryLimit` answered exchanges, then the question. A
//   context length of null or below zero means 8,000, 0 the whole article;
//   a history limit of null or below zero means 10. For the on-device model
//   the request is cut to its budget as every request to it is.
// - Model output is stored as text and never interpreted.
//
// Locks: the database lock is held for one short statement at a time, on
// the blocking pool, never across a wait for the queue or the provider.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "llm/types.h"
#include "util/result.h"

namespace article_chat {

struct ChatMessage {
    int64_t id = 0;
    int64_t clip_id = 0;
    std::string role;  // "user" or "assistant"
    std::string content;
    int64_t created_at = 0;
    std::optional<std::string> model;
    std::optional<int64_t> tokens_used;
};
// {id, clipId, role, content, createdAt, model, tokensUsed}, null when absent.
nlohmann::ordered_json to_json(const ChatMessage& m);

inline constexpr int32_t kDefaultContextChars = 8000;
inline constexpr int32_t kDefaultHistoryExchanges = 10;

// A clip's messages in (created_at, id) order.
util::Result<std::vector<ChatMessage>> load_history(clips::db::Connection& conn, int64_t clip_id);
util::Result<bool> has_history(clips::db::Connection& conn, int64_t clip_id);
util::Status delete_history(clips::db::Connection& conn, int64_t clip_id);
// Appends a message (created now) and returns it as stored.
util::Result<ChatMessage> store_message(clips::db::Connection& conn, int64_t clip_id, const std::string& role,
                                        const std::string& content, const std::optional<std::string>& model,
                                        const std::optional<int64_t>& tokens_used);

// What the request is built from.
struct ChatContext {
    std::string title;
    std::string content;             // the article (the clip's content, "" when none)
    std::optional<int32_t> context_length;  // articleChatContextLength
    std::optional<int32_t> history_limit;   // articleChatHistoryLimit
    std::optional<std::string> system_prompt;  // articleChatSystemPrompt
    std::string persona_inline;      // "(User Persona: ...)" or ""
    std::string language;            // a language code, "" for none
};

// The system message's text.
std::string build_system_prompt(const ChatContext& ctx);
// The last `limit` answered exchanges of the history (a user message
// directly followed by an assistant message), oldest first, as messages.
std::vector<llm::Message> answered_exchanges(const std::vector<ChatMessage>& history, std::optional<int32_t> limit);
// The whole request: system message, exchanges, question.
std::vector<llm::Message> build_chat_messages(const ChatContext& ctx, const std::vector<ChatMessage>& history,
                                              const std::string& question);

}  // namespace article_chat
