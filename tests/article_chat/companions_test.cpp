// The article companions against loopback providers of each dialect,
// through the real AI queue and a real library file: the streamed chat
// (pieces in order, only whole answers stored, the key never shown), the
// request it builds, and the perspectives (the reply's rules, the
// replacement, the events, the pipeline's step and its job slot).
#include "article_chat/chat.h"

#include <gtest/gtest.h>

#include <future>

#include "clips/automation/automation.h"
#include "clips/clip_fixture.h"
#include "config/app_config.h"
#include "config/kv_store.h"
#include "llm/fake_provider.h"
#include "llm/gate.h"
#include "llm/streaming.h"
#include "llm/structured.h"
#include "llm_queue/llm_queue.h"
#include "perspectives/perspectives.h"
#include "support/feed_server.h"
#include "support/log_capture.h"
#include "util/text.h"

namespace {

using nlohmann::json;
using namespace testing_support;
using namespace std::chrono_literals;
using article_chat::ChatMessage;

// A distinctive value, so that finding it in an error, an event or a log line can only mean the
// configured key got through.
constexpr const char* kKey = "sk-companion-secret-77";
// Tests quote sentences of this text as perspective anchors, and an anchor is kept only when it
// occurs in the clip's content. Changing the wording here changes which anchors survive.
const std::string kArticle = "The Moon pulls the sea. Tides rise twice a day.";

template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = 10s) {
    // Polls every 10 ms on the steady clock, which wall-clock changes do not move. The check after
    // the loop catches a condition that came true during the last sleep, just as the limit ran
    // out.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// One dialect's streamed answer: the path, the pieces, the usage event, the
// mark of a whole answer.
struct Dialect {
    // Serves three purposes: the provider type, the apiFormat of a "custom" provider, and the
    // first part of the expected usage row, as in "gemini/article_chat/8".
    std::string type;
    // Must agree with the configured endpoint and model: the Gemini path names the model itself,
    // so it holds the "m" that use_provider sets.
    std::string path;
    std::string (*delta)(const std::string&);
    std::string usage;
    std::string error_event;
    std::string done;
};

// The usage events all come to 8 tokens, so one expectation fits the three dialects. OpenAI and
// Gemini state the total, while Anthropic sends 5 input tokens in one event and 3 output tokens in
// another, and the code under test has to add them.
const std::vector<Dialect> kDialects = {
    {"openai", "/v1/chat/completions", openai_delta,
     R"(data: {"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})" "\n\n",
     R"(data: {"error":{"message":"quota gone"}})" "\n\n", kOpenAiDone},
    {"anthropic", "/v1/messages", anthropic_delta,
     R"(data: {"type":"message_start","message":{"usage":{"input_tokens":5}}})" "\n\n"
     R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})" "\n\n",
     R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})" "\n\n", kAnthropicStop},
    {"gemini", "/v1/models/m:streamGenerateContent", gemini_delta,
     R"(data: {"candidates":[],"usageMetadata":{"promptTokenCount":5,"candidatesTokenCount":3,"totalTokenCount":8}})" "\n\n",
     R"(data: {"error":{"message":"quota gone"}})" "\n\n", kGeminiFinish},
};

// Gives each test a fresh home, library and provider, with clip 1 already holding kArticle. Tests
// arrange a provider reply, send a command through the helpers, then compare the reply with the
// recorded events and the database rows.
class Companions : public ::testing::Test {
public:
    Companions() {
        // The queue and the gate are shared by the whole process, so jobs or waits left by an
        // earlier test would otherwise reach into this one.
        llm_queue::reset_queue_for_tests();
        llm::reset_gate_for_tests();
        // The gate's sleep is replaced by a task that finishes at once, and so is the pause
        // between retries below. Tests that provoke failures therefore do not sit out those delays
        // in real time.
        llm::set_gate_clock_for_tests({[] { return std::chrono::steady_clock::now() + std::chrono::hours(24); },
                                       [](std::chrono::steady_clock::duration) -> runtime::Task<void> { co_return; }});
        llm::set_retry_sleep_for_tests([](std::chrono::seconds) -> runtime::Task<void> { co_return; });
        use_provider("openai");
        settings([](config::AppConfig&) {});
        lib.insert_clip(1, "https://site.example/tides");
        lib.exec("UPDATE clips SET title = 'Tides', content = '" + kArticle + "' WHERE id = 1");
    }
    ~Companions() override {
        llm::reset_gate_for_tests();
        // The retry sleep is process-wide too. The real one is put back so that tests outside this
        // fixture do not run with pauses of no length.
        llm::set_retry_sleep_for_tests([](std::chrono::seconds s) { return runtime::sleep_for(s); });
    }

    // `api_format` names the dialect of a "custom" provider.
    void use_provider(const std::string& type, bool active = true, json api_format = nullptr) {
        // An ASSERT here leaves this helper only, and the calling test goes on; a failure to open
        // the store is therefore reported first and may be followed by others.
        auto store = config::open_settings_store();
        ASSERT_TRUE(store.ok()) << store.error();
        // With `active` false the provider is still configured, but the active id "none" matches
        // no entry. This is how tests reach the "No active AI provider configured" refusal.
        json p = {{"id", "p1"}, {"name", "Fake"}, {"type", type}, {"apiFormat", api_format}, {"endpoint", provider.url("/v1")},
                  {"apiKey", kKey}, {"model", "m"}, {"availableModels", nullptr}, {"modelsLastFetched", nullptr},
                  {"createdAt", 1}, {"updatedAt", 2}};
        (*store)->set("llmConfig", nlohmann::ordered_json{{"providers", {p}}, {"activeProviderId", active ? "p1" : "none"}});
    }
    void settings(const std::function<void(config::AppConfig&)>& edit) {
        // Each call starts from a default AppConfig and saves the whole of it, so edits do not add
        // up. Passing an empty edit is the way to undo an earlier one, such as chat having been
        // switched off.
        config::AppConfig cfg;
        edit(cfg);
        ASSERT_TRUE(config::save_app_config(cfg).ok());
    }

    // The "__CHANNEL__:7" argument sets the number channel_lines filters by, so the two must
    // change together. The call returns once the command has finished, with the pieces already
    // recorded as events.
    json ask(const std::string& question, int64_t clip_id = 1) {
        return commands.call("send_article_chat_message",
                             {{"clipId", clip_id}, {"userMessage", question}, {"onChunk", "__CHANNEL__:7"}});
    }
    // The pieces channel 7 carried, and whether it was closed.
    std::vector<json> channel_lines() const {
        std::vector<json> out;
        for (const json& e : commands.all_events())
            if (e.contains("channel") && e["channel"] == 7) out.push_back(e);
        return out;
    }
    std::vector<std::string> pieces() const {
        std::vector<std::string> out;
        // The closing line carries "end" and no "message", so it is left out here; tests that care
        // about the closing look at channel_lines instead.
        for (const json& l : channel_lines())
            if (l.contains("message")) out.push_back(l["message"].get<std::string>());
        return out;
    }
    std::vector<std::pair<std::string, std::string>> chat_rows() {
        auto db = lib.state.lock();
        return db->query_all("SELECT role, content FROM article_chats ORDER BY id",
                             [](const clips::db::Statement& st) { return std::pair(st.column_text(0), st.column_text(1)); })
            .value();
    }
    std::vector<std::string> usage_rows() {
        auto db = lib.state.lock();
        // In SQL, joining NULL to a string makes the whole result NULL. COALESCE turns a missing
        // operation into the word NULL, giving a row such as "unknown/NULL/7" that can still be
        // compared.
        return db->query_all("SELECT provider_type || '/' || COALESCE(operation, 'NULL') || '/' || total_tokens FROM ai_usage_logs ORDER BY id",
                             [](const clips::db::Statement& st) { return st.column_text(0); })
            .value();
    }
    std::string everything_shown() const {
        std::string all;
        for (const json& e : commands.all_events()) all += e.dump();
        return all;
    }
    // A job running in the queue, so every other one waits behind it.
    uint64_t hold_queue() {
        // The job names no clip, so deleting clip 1 does not touch it. It has to be both enqueued
        // and started to occupy the queue, and the caller must pass the returned id to
        // complete_job when done.
        llm_queue::AiJobDescriptor d;
        d.kind = llm_queue::AiJobKind::Summary;
        d.priority = llm_queue::AiJobPriority::Interactive;
        uint64_t id = runtime::block_on(llm_queue::enqueue_ai_job(commands.app(), d));
        EXPECT_EQ(runtime::block_on(llm_queue::try_start_job(commands.app(), id, true)).kind,
                  llm_queue::StartOutcome::Kind::Started);
        return id;
    }
    size_t waiting_jobs() {
        size_t n = 0;
        // The running job is not counted. After hold_queue, a result of 1 means that one further
        // job has joined and is waiting behind it.
        for (const auto& j : llm_queue::current_snapshot())
            if (j.status == llm_queue::AiJobStatus::Queued) ++n;
        return n;
    }

    json perspectives_reply(const json& items) {
        return json{{"perspectives", items}};
    }
    void reply_perspectives(const json& body) {
        // A string body goes out as it is, which lets a test send broken JSON as the model's text.
        // Dumping it would quote and escape it into a valid JSON string, and a different failure
        // would be tested.
        provider.route("/v1/chat/completions", openai_reply(body.is_string() ? body.get<std::string>() : body.dump()));
    }
    json generate(int64_t clip_id = 1) { return commands.call("generate_article_perspectives", {{"clipId", clip_id}}); }

    // Members are built in this order and destroyed in reverse, and the constructor's body runs
    // after all of them. The temporary home therefore exists before the library and outlives it,
    // and `commands` can take the state of a library already made.
    ScopedHome home;
    ScopedNoProxy no_proxy;
    FeedServer provider;
    clip_test::Library lib;
    clip_test::Commands commands{lib.state};
};

// ---- the request ----

TEST(ChatRequest, SystemMessageHistoryAndQuestion) {
    // The history holds three answered exchanges and one question with no answer. The unanswered
    // one has to drop out, because sending it would put two user messages in a row and break the
    // alternation checked below.
    std::vector<ChatMessage> history;
    auto add = [&](const std::string& role, const std::string& content) {
        ChatMessage m;
        m.id = static_cast<int64_t>(history.size()) + 1;
        m.role = role;
        m.content = content;
        history.push_back(m);
    };
    add("user", "q1");
    add("assistant", "a1");
    add("user", "lost question");  // never answered
    add("user", "q2");
    add("assistant", "a2");
    add("user", "q3");
    add("assistant", "a3");

    // 604 characters in 606 bytes, since each "é" takes two bytes. A limit counted in bytes would
    // cut at a different place than one counted in characters, so the cases below can tell them
    // apart.
    const std::string article = "\xC3\xA9t\xC3\xA9 " + std::string(600, 'x');  // "été " then 600 x
    struct Case {
        std::string name;
        std::optional<int32_t> context, history_limit;
        std::optional<std::string> prompt;
        std::string persona, language;
        size_t article_chars;  // of the article that reach the request
        std::vector<std::string> exchange;  // the contents between system and question
        std::vector<std::string> present, absent;
    };
    // An unset context limit and a limit of 0 both send the whole article. The history limit
    // counts exchanges, not messages: 2 keeps q2, a2, q3 and a3, 0 keeps none, and 50 simply keeps
    // the three there are. A blank prompt counts as no prompt, and an empty language leaves out
    // the reply-language sentence.
    const std::vector<Case> cases = {
        {"defaults", std::nullopt, std::nullopt, std::nullopt, "", "en", 604, {"q1", "a1", "q2", "a2", "q3", "a3"},
         {"Title: Tides", "English"}, {"lost question", "User Persona"}},
        {"whole article, no history", 0, 0, std::string("  \n "), "(User Persona: a sailor)", "ja", 604, {},
         {"(User Persona: a sailor)", "Japanese (ja)"}, {"Additional instructions"}},
        {"500 characters, two exchanges", 500, 2, std::string("Answer like a pirate."), "", "", 500, {"q2", "a2", "q3", "a3"},
         {"Additional instructions from the user:\nAnswer like a pirate."}, {"reply in"}},
        {"a limit past the history", 3, 50, std::nullopt, "", "", 3, {"q1", "a1", "q2", "a2", "q3", "a3"}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        article_chat::ChatContext ctx{"Tides", article, c.context, c.history_limit, c.prompt, c.persona, c.language};
        auto messages = article_chat::build_chat_messages(ctx, history, "now?");
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages.front().role, "system");
        EXPECT_EQ(messages.back().role, "user");
        EXPECT_EQ(messages.back().content, "now?");
        std::vector<std::string> middle;
        // Skips the system message at the front and the question at the back. Odd positions must
        // be the user and even ones the assistant, so the exchanges stay whole and in order.
        for (size_t i = 1; i + 1 < messages.size(); ++i) {
            middle.push_back(messages[i].content);
            EXPECT_EQ(messages[i].role, i % 2 == 1 ? "user" : "assistant");
        }
        EXPECT_EQ(middle, c.exchange);
        const std::string& system = messages.front().content;
        const std::string kept(util::first_chars(article, c.article_chars));
        EXPECT_NE(system.find("Article:\n" + kept), std::string::npos);
        // A prefix one character longer must be missing, which proves the cut is exact: with a
        // limit of 500, 500 characters are found and 501 are not. The whole article has no longer
        // prefix to look for, so the check is skipped at 604.
        if (c.article_chars < 604) EXPECT_EQ(system.find(std::string(util::first_chars(article, c.article_chars + 1))), std::string::npos);
        for (const auto& p : c.present) EXPECT_NE(system.find(p), std::string::npos) << p;
        for (const auto& a : c.absent) EXPECT_EQ(system.find(a), std::string::npos) << a;
    }
    // A cut inside "é" keeps the whole character.
    article_chat::ChatContext two{"T", article, 1, 0, std::nullopt, "", ""};
    EXPECT_NE(article_chat::build_system_prompt(two).find("Article:\n\xC3\xA9"), std::string::npos);
}

// ---- the streamed chat ----

TEST_F(Companions, ChatStreamsInEveryDialectAndStoresTheWholeAnswer) {
    for (const Dialect& d : kDialects) {
        SCOPED_TRACE(d.type);
        // The dialects share one library, so the rows of the previous round are removed first.
        // Otherwise the exact comparisons of chat and usage rows would see them too.
        lib.exec("DELETE FROM article_chats; DELETE FROM ai_usage_logs;");
        commands.clear_events();
        use_provider(d.type);
        provider.route(d.path, sse_reply({d.delta("Tides "), d.delta("follow "), d.delta("the Moon."), d.usage, d.done}));
        json r = ask("What moves the tides?");
        ASSERT_TRUE(r.contains("ok")) << r;
        EXPECT_EQ(r["ok"]["role"], "assistant");
        EXPECT_EQ(r["ok"]["content"], "Tides follow the Moon.");
        EXPECT_EQ(r["ok"]["model"], "m");
        EXPECT_EQ(r["ok"]["tokensUsed"], 8);
        EXPECT_EQ(pieces(), (std::vector<std::string>{"Tides ", "follow ", "the Moon."}));
        auto lines = channel_lines();
        // The closing line is numbered along with the pieces: three pieces take 0 to 2 and the end
        // takes 3. The usage event adds no line of its own.
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["index"], i);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().value("end", false), true);
        EXPECT_EQ(chat_rows(), (std::vector<std::pair<std::string, std::string>>{{"user", "What moves the tides?"},
                                                                                 {"assistant", "Tides follow the Moon."}}));
        EXPECT_EQ(usage_rows(), std::vector<std::string>{d.type + "/article_chat/8"});
        json history = commands.call("get_article_chat_history", {{"clipId", 1}})["ok"];
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history[1], r["ok"]);
        // Model and token count belong to the answer. The question's row keeps both keys and gives
        // them as null.
        EXPECT_EQ(history[0]["model"], nullptr);
        EXPECT_EQ(history[0]["tokensUsed"], nullptr);
        std::vector<std::string> keys;
        for (auto it = history[0].begin(); it != history[0].end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, (std::vector<std::string>{"clipId", "content", "createdAt", "id", "model", "role", "tokensUsed"}));
    }
    // The request carried the system message, the stored exchange, the question.
    use_provider("openai");
    provider.route("/v1/chat/completions", sse_reply({openai_delta("Twice."), kOpenAiDone}));
    // The stored exchange came from the last dialect of the loop, yet it goes out in a request to
    // the OpenAI one: history belongs to the clip, not to the provider. One system message, two
    // stored messages and the question make four.
    ASSERT_TRUE(ask("How often?").contains("ok"));
    json sent = json::parse(provider.requests().back().body);
    ASSERT_EQ(sent["messages"].size(), 4u);
    EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find(kArticle), std::string::npos);
    EXPECT_EQ(sent["messages"][1]["content"], "What moves the tides?");
    EXPECT_EQ(sent["messages"][2]["content"], "Tides follow the Moon.");
    EXPECT_EQ(sent["messages"][3]["content"], "How often?");
    // Chat jobs live in memory only.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_jobs"), 0);
}

TEST_F(Companions, AnAnswerThatDidNotArriveWholeIsNotStored) {
    struct Case {
        std::string name;
        Route reply;
        std::string error;  // a part of the reply's error text
    };
    // Four ways to fail: an error inside a stream that began well, a dropped connection, a
    // complete stream whose text is only white space, and an HTTP error whose body repeats the
    // key. The last needs the key taken out of the error text before it is shown.
    const std::vector<Case> cases = {
        {"error event mid-stream", sse_reply({openai_delta("Tides "), R"(data: {"error":{"message":"quota gone"}})" "\n\n", openai_delta("never")}),
         "OpenAI API Error in stream: quota gone"},
        {"the body breaks off", sse_reply({openai_delta("Tides ")}, /*break_off=*/true), std::string(llm::streaming::kBrokeOffText)},
        {"an empty answer", sse_reply({openai_delta(" \n "), kOpenAiDone}), "The model returned an empty answer."},
        {"401 echoing the key", status_reply(401, std::string("Incorrect API key provided: ") + kKey), "API Error 401"},
    };
    LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Usage rows are left alone between the cases, so the count of 0 after the loop speaks for
        // all four.
        lib.exec("DELETE FROM article_chats");
        commands.clear_events();
        provider.route("/v1/chat/completions", c.reply);
        json r = ask("Why?");
        ASSERT_TRUE(r.contains("err")) << r;
        EXPECT_NE(r["err"].get<std::string>().find(c.error), std::string::npos) << r;
        EXPECT_EQ(r["err"].get<std::string>().find(kKey), std::string::npos) << r;
        // The question stays; no answer row.
        EXPECT_EQ(chat_rows(), (std::vector<std::pair<std::string, std::string>>{{"user", "Why?"}}));
        // The channel is closed on failure as well, so a listener waiting for the end is not left
        // hanging. This holds for the 401 too, where no stream ever began.
        EXPECT_EQ(channel_lines().back().value("end", false), true);
    }
    EXPECT_EQ(everything_shown().find(kKey), std::string::npos);
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_usage_logs"), 0);
    // A later question leaves the unanswered one out of its request.
    provider.route("/v1/chat/completions", sse_reply({openai_delta("Because."), kOpenAiDone}));
    ASSERT_TRUE(ask("And now?").contains("ok"));
    json sent = json::parse(provider.requests().back().body);
    // The system message and the new question, nothing else. "Why?" is still stored, but having no
    // answer it is not sent again.
    EXPECT_EQ(sent["messages"].size(), 2u) << sent;
}

// A stream that ends, or whose connection breaks, before the provider's
// mark of a whole answer is a failed answer in every dialect (the custom
// kind speaking one too): the error says so, the partial text is not
// stored, and a warn line tells what happened. After the mark a broken
// connection loses nothing.
TEST_F(Companions, AnAnswerCutOffBeforeItsEndFailsInEveryDialect) {
    struct Case {
        std::string name;
        bool break_off;     // the connection drops instead of the body ending
        bool with_mark;     // the dialect's end mark came before
        std::string error;  // the reply's error; "" for a stored answer
        std::string how;    // of the streaming warn line
    };
    const std::vector<Case> cases = {
        {"ends without the mark", false, false, std::string(llm::streaming::kCutOffText), "ended without completion"},
        {"breaks off mid-answer", true, false, std::string(llm::streaming::kBrokeOffText), "connection broke"},
        {"breaks off after the mark", true, true, "", ""},
    };
    LogCapture logs;
    for (const Dialect& d : kDialects) {
        // Every dialect runs twice, once as its own provider type and once as a "custom" provider
        // naming it in apiFormat. With three cases each that makes 3 × 2 × 3 = 18 streams.
        for (bool custom : {false, true}) {
            if (custom) use_provider("custom", true, d.type);
            else use_provider(d.type);
            for (const Case& c : cases) {
                SCOPED_TRACE(d.type + (custom ? " (custom)" : "") + ": " + c.name);
                lib.exec("DELETE FROM article_chats");
                commands.clear_events();
                // Cleared for each stream because exactly one warn line of each kind is expected
                // below. The search for the key has to sit inside the loop for the same reason.
                logs.clear();
                // The usage event is sent in all three cases, before the stream ends or breaks. A
                // failed answer thus had its token count delivered and still must not be logged as
                // usage.
                std::vector<std::string> stream{d.delta("Tides "), d.delta("follow"), d.usage};
                if (c.with_mark) stream.push_back(d.done);
                provider.route(d.path, sse_reply(stream, c.break_off));
                json r = ask("Why tides?");
                for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kKey), std::string::npos) << l;
                // Pieces go to the window as they arrive, before anyone can know whether the
                // answer will be whole. A failure does not take them back; it only keeps them out
                // of the library.
                EXPECT_EQ(pieces(), (std::vector<std::string>{"Tides ", "follow"}));
                EXPECT_EQ(channel_lines().back().value("end", false), true);
                if (c.error.empty()) {
                    ASSERT_TRUE(r.contains("ok")) << r;
                    EXPECT_EQ(r["ok"]["content"], "Tides follow");
                    EXPECT_EQ(chat_rows().size(), 2u);
                    EXPECT_FALSE(logs.contains("cut off"));
                    continue;
                }
                ASSERT_TRUE(r.contains("err")) << r;
                EXPECT_EQ(r["err"], c.error);
                // The question stays, the partial answer is not kept.
                EXPECT_EQ(chat_rows(), (std::vector<std::pair<std::string, std::string>>{{"user", "Why tides?"}}));
                // Two warn lines tell of one failure: the streaming layer says how the stream
                // ended, and the chat says that its answer failed. Each must appear once.
                auto stream_warn = logs.matching("Streamed answer was cut off");
                ASSERT_EQ(stream_warn.size(), 1u);
                EXPECT_NE(stream_warn[0].find("WARN"), std::string::npos) << stream_warn[0];
                EXPECT_NE(stream_warn[0].find("how=\"" + c.how + "\""), std::string::npos) << stream_warn[0];
                auto chat_warn = logs.matching("Article chat answer failed");
                ASSERT_EQ(chat_warn.size(), 1u);
                EXPECT_NE(chat_warn[0].find("WARN"), std::string::npos) << chat_warn[0];
                EXPECT_NE(chat_warn[0].find("The answer was cut off"), std::string::npos) << chat_warn[0];
            }
        }
    }
    // One of the three cases succeeds, so each dialect and provider kind leaves one row: 3 × 2 × 1
    // = 6. The table is not cleared in the loop, so an extra row from a failed answer would show
    // here.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM ai_usage_logs"), static_cast<int64_t>(kDialects.size() * 2));
}

TEST_F(Companions, BytesThatAreNoTextArriveAsReplacementCharacters) {
    // The byte C3 opens a two-byte UTF-8 character, but a quote follows it. The event is written
    // by hand because nlohmann's dump() throws on invalid UTF-8 by default.
    provider.route("/v1/chat/completions", sse_reply({"data: {\"choices\":[{\"delta\":{\"content\":\"caf\xC3\"}}]}\n\n",
                                                      openai_delta(" ok"), kOpenAiDone}));
    json r = ask("Menu?");
    ASSERT_TRUE(r.contains("ok")) << r;
    const std::string stored = lib.scalar<std::string>("SELECT content FROM article_chats WHERE role = 'assistant'");
    EXPECT_EQ(stored, r["ok"]["content"].get<std::string>());
    // EF BF BD is U+FFFD, the replacement character. The text after the bad byte must survive as
    // well, and the stored row must equal the returned content.
    EXPECT_NE(stored.find("\xEF\xBF\xBD"), std::string::npos) << stored;
    EXPECT_NE(stored.find(" ok"), std::string::npos);
}

TEST_F(Companions, ChatRefusalsComeBeforeAnythingIsStored) {
    struct Case {
        std::string name;
        std::function<void(Companions&)> arrange;
        std::string question;
        int64_t clip;
        std::string error;
    };
    // The order of the cases matters. "chat off" leaves chat disabled in the saved settings, so
    // "no provider" first saves the defaults again; without that it would meet the earlier
    // refusal. The blank question includes a no-break space (C2 A0), which counts as white space.
    const std::vector<Case> cases = {
        {"blank", nullptr, " \t\xC2\xA0\n", 1, "Message is empty"},
        {"unknown clip", nullptr, "Hi?", 99, "Clip 99 was not found"},
        {"chat off", [](Companions& t) { t.settings([](config::AppConfig& c) { c.enable_chat = false; }); }, "Hi?", 1,
         "AI Chat is disabled in settings."},
        {"no provider", [](Companions& t) {
             t.settings([](config::AppConfig&) {});
             t.use_provider("openai", false);
         }, "Hi?", 1, "No active AI provider configured"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.arrange) c.arrange(*this);
        EXPECT_EQ(ask(c.question, c.clip), (json{{"err", c.error}}));
        EXPECT_TRUE(chat_rows().empty());
    }
    EXPECT_EQ(provider.requests().size(), 0u);
}

TEST_F(Companions, AChatForAClipDeletedWhileItWaitsIsCancelled) {
    const uint64_t held = hold_queue();
    // The command does not return while the queue is held, so it runs on a second thread and
    // leaves this one free to delete the clip.
    auto asked = std::async(std::launch::async, [this] { return ask("Still there?"); });
    // The deletion must wait until the chat job is queued. Done earlier, the question could be
    // refused for an unknown clip, and the cancelling of a waiting job would not be tested.
    ASSERT_TRUE(wait_until([&] { return waiting_jobs() == 1; }));
    lib.exec("DELETE FROM clips WHERE id = 1");
    // The row was deleted by plain SQL, which tells the queue nothing. Waking the waiters makes
    // the waiting chat look again and notice that its clip is gone.
    llm_queue::wake_waiters();
    ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
    json r = asked.get();
    EXPECT_EQ(r, (json{{"err", "Chat cancelled because the clip was deleted."}}));
    EXPECT_TRUE(chat_rows().empty());
    EXPECT_EQ(provider.requests().size(), 0u);
    // The held job is still running at this point and has to be completed by its id, or the queue
    // would stay occupied.
    runtime::block_on(llm_queue::complete_job(commands.app(), held));
}

TEST_F(Companions, HistoryIsReadAskedAndDeletedPerClip) {
    lib.insert_clip(2, "https://site.example/other");
    // Rows go in out of time order, and two share the time 20. The expected order shows sorting by
    // time first, with the earlier inserted row first among equals.
    lib.exec("INSERT INTO article_chats (clip_id, role, content, created_at) VALUES "
             "(1, 'assistant', 'later', 20), (1, 'user', 'first', 10), (1, 'user', 'same time', 20), (2, 'user', 'x', 1)");
    json history = commands.call("get_article_chat_history", {{"clipId", 1}})["ok"];
    std::vector<std::string> order;
    for (const auto& m : history) order.push_back(m["content"]);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "later", "same time"}));
    EXPECT_EQ(commands.call("has_article_chat_history", {{"clipId", 1}}), (json{{"ok", true}}));
    EXPECT_EQ(commands.call("delete_article_chat_history", {{"clipId", 1}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(commands.call("has_article_chat_history", {{"clipId", 1}}), (json{{"ok", false}}));
    EXPECT_EQ(commands.call("get_article_chat_history", {{"clipId", 1}}), (json{{"ok", json::array()}}));
    // The other clip's row must outlive the deletion, which is limited to the clip it was asked
    // for.
    EXPECT_EQ(commands.call("has_article_chat_history", {{"clipId", 2}}), (json{{"ok", true}}));
}

// ---- perspectives ----

TEST(PerspectiveReply, ItemsKeptByTheRules) {
    // Only "Gamma delta." of the anchors offered below occurs here. An anchor that is not found in
    // the content becomes empty, but its item is kept.
    const std::string content = "Alpha beta. Gamma delta.";
    json items = json::array();
    items.push_back({{"label", " Skeptic "}, {"emoji", "🤔"}, {"content", " Is it so? "}, {"anchor", "Gamma delta."}});
    items.push_back({{"label", "Fan"}, {"emoji", "  "}, {"content", "Loved it"}, {"anchor", "not in the text"}});
    items.push_back({{"label", "  "}, {"emoji", "x"}, {"content", "no label"}, {"anchor", ""}});
    items.push_back({{"label", "No content"}, {"content", "\xC2\xA0"}});
    items.push_back("not an object");
    items.push_back({{"label", "Bare"}, {"content", "Only the two keys"}});
    // With these there are 18 items. The blank label, the no-break-space content and the bare
    // string fall out, leaving 15 usable ones, of which the first 10 are kept.
    for (int i = 0; i < 12; ++i) items.push_back({{"label", "L" + std::to_string(i)}, {"emoji", nullptr}, {"content", "c"}});
    auto drafts = perspectives::read_drafts(json{{"perspectives", items}}, content);
    ASSERT_EQ(drafts.size(), 10u);
    EXPECT_EQ(drafts[0].label, "Skeptic");
    EXPECT_EQ(drafts[0].content, "Is it so?");
    EXPECT_EQ(drafts[0].emoji, std::optional<std::string>("🤔"));
    EXPECT_EQ(drafts[0].anchor_text, "Gamma delta.");
    EXPECT_EQ(drafts[1].emoji, std::nullopt);
    EXPECT_EQ(drafts[1].anchor_text, "");
    EXPECT_EQ(drafts[2].label, "Bare");
    // Skeptic, Fan and Bare take places 0 to 2, so L0 to L6 fill 3 to 9. The dropped items use up
    // no places: a limit applied before the filter would have left just 7 drafts.
    EXPECT_EQ(drafts[9].label, "L6");

    // Nothing means the reply's shape is acceptable; otherwise the text says what is wrong. An
    // empty list passes this check, as it looks at the shape and not at whether a usable item is
    // inside.
    EXPECT_EQ(perspectives::check_reply(json{{"perspective", json::array()}}), "missing field `perspectives`");
    EXPECT_TRUE(perspectives::check_reply(json::array()).has_value());
    EXPECT_TRUE(perspectives::check_reply(json{{"perspectives", "three"}}).has_value());
    EXPECT_EQ(perspectives::check_reply(json{{"perspectives", json::array()}}), std::nullopt);
    // The article reaches the model cut at 12,000 characters.
    const std::string prompt = perspectives::perspectives_prompt("T", std::string(12000, 'a') + "TAIL");
    // The article is 12,004 characters long. Missing "TAIL" shows that the cut is not too late,
    // and finding the full run of "a" shows that it is not too early.
    EXPECT_EQ(prompt.find("TAIL"), std::string::npos);
    EXPECT_NE(prompt.find(std::string(12000, 'a')), std::string::npos);
}

TEST_F(Companions, PerspectivesAreGeneratedStoredAndReplaced) {
    reply_perspectives(perspectives_reply({{{"label", "Sailor"}, {"emoji", "⛵"}, {"content", "Useful."}, {"anchor", "Tides rise twice a day."}},
                                           {{"label", "Poet"}, {"emoji", ""}, {"content", "Lovely."}, {"anchor", "made up"}}}));
    json r = generate();
    ASSERT_TRUE(r.contains("ok")) << r;
    ASSERT_EQ(r["ok"].size(), 2u);
    EXPECT_EQ(r["ok"][0]["label"], "Sailor");
    EXPECT_EQ(r["ok"][0]["anchorText"], "Tides rise twice a day.");
    EXPECT_EQ(r["ok"][0]["model"], "m");
    EXPECT_EQ(r["ok"][0]["tokensUsed"], 7);
    // The model's empty emoji is returned as null, while the anchor it made up becomes an empty
    // string. The two kinds of "nothing" differ for whoever reads the record.
    EXPECT_EQ(r["ok"][1]["emoji"], nullptr);
    EXPECT_EQ(r["ok"][1]["anchorText"], "");
    EXPECT_EQ(commands.call("get_article_perspectives", {{"clipId", 1}}), (json{{"ok", r["ok"]}}));
    EXPECT_EQ(commands.events("perspectives-started"), (std::vector<json>{json{{"id", 1}}}));
    ASSERT_EQ(commands.events("perspectives-generated").size(), 1u);
    EXPECT_EQ(commands.events("perspectives-generated")[0], (json{{"id", 1}, {"perspectives", r["ok"]}}));
    // Perspectives are logged without an operation and with the provider type "unknown", unlike
    // chat, whose row reads like "openai/article_chat/8".
    EXPECT_EQ(usage_rows(), std::vector<std::string>{"unknown/NULL/7"});
    // Unlike a chat job, this one has a row in the library. A run asked for by command gets the
    // priority "manual".
    EXPECT_EQ(lib.scalar<std::string>("SELECT kind || ':' || priority || ':' || status FROM ai_jobs"), "perspectives:manual:completed");
    // The request asked in the user's language.
    EXPECT_NE(provider.requests().back().body.find("English"), std::string::npos);

    reply_perspectives(perspectives_reply({{{"label", "Tidal engineer"}, {"emoji", "🌊"}, {"content", "Energy."}, {"anchor", ""}}}));
    json again = generate();
    ASSERT_TRUE(again.contains("ok")) << again;
    // Two records became one: a new run replaces the clip's earlier set and does not add to it.
    EXPECT_EQ(lib.scalar<int64_t>("SELECT COUNT(*) FROM article_perspectives WHERE clip_id = 1"), 1);
    EXPECT_EQ(lib.scalar<std::string>("SELECT label FROM article_perspectives"), "Tidal engineer");

    EXPECT_EQ(commands.call("delete_article_perspectives", {{"clipId", 1}}), (json{{"ok", nullptr}}));
    EXPECT_EQ(commands.call("get_article_perspectives", {{"clipId", 1}}), (json{{"ok", json::array()}}));
}

TEST_F(Companions, PerspectivesFailuresReachTheReaderOnce) {
    struct Case {
        std::string name;
        json reply;
        std::string error_type;
    };
    // The first reply is not JSON, and the second is JSON without the list; both count as parse
    // failures. The third has the right shape but no item left after filtering, which is reported
    // as "api_error".
    const std::vector<Case> cases = {
        {"malformed JSON", json("{\"perspectives\": [ {\"label\": "), "json_parse_failed"},
        {"the list missing", json{{"comments", json::array()}}, "json_parse_failed"},
        {"no usable item", json{{"perspectives", {{{"label", ""}, {"content", "x"}}}}}, "api_error"},
    };
    // Stands for an earlier good result. A failed run must leave it in place, so the old set may
    // be removed only once there are usable new items.
    lib.exec("INSERT INTO article_perspectives (clip_id, label, content, created_at) VALUES (1, 'Kept', 'old', 1)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commands.clear_events();
        reply_perspectives(c.reply);
        json r = generate();
        ASSERT_TRUE(r.contains("err")) << r;
        auto errors = commands.events("ai-error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["error_type"], c.error_type);
        EXPECT_EQ(errors[0]["operation"], "perspectives");
        EXPECT_EQ(errors[0]["clip_id"], 1);
        EXPECT_EQ(errors[0]["message"], r["err"]);
        EXPECT_TRUE(errors[0].contains("status_code"));
        EXPECT_TRUE(commands.events("perspectives-generated").empty());
        // What was there stays.
        EXPECT_EQ(lib.scalar<std::string>("SELECT group_concat(label) FROM article_perspectives"), "Kept");
    }
    // A clip without content is refused before any request.
    const size_t asked = provider.requests().size();
    // Content of spaces alone is treated as missing. The request count taken just before shows
    // that neither this refusal nor the one for the unknown clip reached the provider.
    lib.exec("UPDATE clips SET content = '  ' WHERE id = 1");
    EXPECT_EQ(generate(), (json{{"err", "Content not found"}}));
    EXPECT_EQ(generate(42), (json{{"err", "Clip 42 was not found"}}));
    EXPECT_EQ(provider.requests().size(), asked);
}

TEST_F(Companions, ThePipelinesStepSkipsOrTakesItsJob) {
    LogCapture logs;
    auto planned = [&] {
        llm_queue::AiJobDescriptor d;
        d.clip_id = 1;
        d.kind = llm_queue::AiJobKind::Perspectives;
        return runtime::block_on(llm_queue::enqueue_ai_job(commands.app(), d));
    };
    // The slot is passed by reference and tells who owns the planned job. If it still holds the id
    // afterwards, the caller must deal with the job; if it is empty, the step has taken the job
    // over.
    auto step = [&](std::optional<uint64_t>& slot) {
        return runtime::block_on(perspectives::generate_perspectives_if_empty(commands.app(), lib.state, slot, 1));
    };

    // Off, then already there: skipped with their lines, the slot kept.
    settings([](config::AppConfig& c) { c.enable_perspectives_feature = false; });
    std::optional<uint64_t> slot = planned();
    const uint64_t kept = *slot;
    // A skip counts as success, so the pipeline has no failure to report. The log line is what
    // tells a skip from a run.
    EXPECT_TRUE(step(slot).ok());
    EXPECT_EQ(slot, kept);
    EXPECT_TRUE(logs.contains("Skipping auto-perspectives: disabled in settings"));
    settings([](config::AppConfig&) {});
    lib.exec("INSERT INTO article_perspectives (clip_id, label, content, created_at) VALUES (1, 'There', 'x', 1)");
    EXPECT_TRUE(step(slot).ok());
    EXPECT_EQ(slot, kept);
    EXPECT_TRUE(logs.contains("Skipping auto-perspectives: already exists"));
    EXPECT_TRUE(commands.events("perspectives-started").empty());
    EXPECT_EQ(provider.requests().size(), 0u);

    // With none stored it runs under the given job and empties the slot.
    lib.exec("DELETE FROM article_perspectives");
    reply_perspectives(perspectives_reply({{{"label", "Sailor"}, {"emoji", "⛵"}, {"content", "Useful."}, {"anchor", ""}}}));
    EXPECT_TRUE(step(slot).ok());
    EXPECT_EQ(slot, std::nullopt);
    // The planned job itself was run and completed, under the id noted before the step; the step
    // did not enqueue one of its own.
    EXPECT_EQ(lib.scalar<std::string>("SELECT status FROM ai_jobs WHERE id = " + std::to_string(kept)), "completed");
    EXPECT_EQ(commands.events("perspectives-generated").size(), 1u);

    // Its failure reaches the pipeline's log and the reader as "auto_perspectives".
    lib.exec("DELETE FROM article_perspectives");
    commands.clear_events();
    provider.route("/v1/chat/completions", status_reply(401, "bad key"));
    runtime::block_on(clips::automation::run_auto_ai_pipeline(commands.app(), lib.state, 1, false, true, false));
    EXPECT_EQ(logs.count("Auto-perspectives generation failed (pipeline)"), 1u);
    auto errors = commands.events("ai-error");
    ASSERT_EQ(errors.size(), 1u);
    // The operation tells the two ways in apart: "perspectives" for the command and
    // "auto_perspectives" for the pipeline. The rejected key also gets its own error type, with
    // the HTTP status beside it.
    EXPECT_EQ(errors[0]["operation"], "auto_perspectives");
    EXPECT_EQ(errors[0]["error_type"], "auth_failed");
    EXPECT_EQ(errors[0]["status_code"], 401);
    // The newest job is the one with the highest id. The cast makes ids sort as numbers, since as
    // text "10" would come before "9".
    EXPECT_EQ(lib.scalar<std::string>("SELECT priority || ':' || status FROM ai_jobs ORDER BY CAST(id AS INTEGER) DESC LIMIT 1"),
              "background:failed");

    // No provider: nothing starts and the planned job stays the caller's.
    use_provider("openai", false);
    std::optional<uint64_t> other = planned();
    // The missing provider is noticed before the job is taken, so the error returns with the slot
    // still full.
    EXPECT_EQ(step(other).error(), "No active AI provider configured");
    EXPECT_TRUE(other.has_value());
    // The slot still holds the job, so the test, as its owner, has to cancel it.
    runtime::block_on(llm_queue::cancel_held_ai_job(commands.app(), other));
}

}  // namespace
