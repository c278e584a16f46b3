#pragma once
// Fixtures of the clip-library tests: a real library file (the migrated
// schema), direct row inserts for states no command makes, the embedding
// fixture model installed as the process-wide model's cache, and the command
// table driven in process with the events it broadcasts.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "clips/pending_deletions.h"
#include "embeddings/embedding_model.h"
#include "embeddings/fixture.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "migrations/migrations.h"
#include "platform/event_bus.h"
#include "platform/headless_platform.h"
#include "support/app_drain.h"
#include "support/test_env.h"

namespace clip_test {

namespace fs = std::filesystem;
using clips::db::ClipsState;
using clips::db::Connection;
using nlohmann::json;

// Lays out a library file as release `version` left it: the first
// `version` schema steps, with the user version to match. Opening it later
// runs the remaining steps, as an upgrade does.
inline void lay_out_release(const fs::path& db_path, int version) {
    auto opened = Connection::open(db_path.string(), Connection::default_open_flags());
    if (!opened.ok()) throw std::runtime_error("open failed: " + opened.error());
    Connection conn = std::move(opened).value();
    std::string script = "BEGIN;\n";
    for (int i = 0; i < version; ++i) script += migrations::MIGRATIONS()[static_cast<size_t>(i)] + ";\n";
    script += "PRAGMA user_version = " + std::to_string(version) + ";\nCOMMIT;";
    if (auto s = conn.execute_batch(script); !s.ok()) throw std::runtime_error("layout failed: " + s.error());
}

// A library database in a temporary folder: created fresh, or (with
// `from_version`) laid out as that release left it and then migrated by the
// start-up open.
class Library {
public:
    explicit Library(std::optional<int> from_version = std::nullopt) : m_path(m_dir.path() / "farrowlune.db") {
        if (from_version) lay_out_release(m_path, *from_version);
        auto opened = ClipsState::open_at(m_path);
        if (!std::holds_alternative<ClipsState>(opened))
            throw std::runtime_error("library open failed: " + std::get<1>(opened).message);
        state = std::get<ClipsState>(std::move(opened));
    }
    const fs::path& path() const { return m_path; }

    // Runs SQL on the connection (fixture rows); fails the test on error.
    void exec(const std::string& sql) {
        auto s = state.lock()->execute_batch(sql);
        ASSERT_TRUE(s.ok()) << s.error() << "\n" << sql;
    }
    template <class T, class... A>
    T scalar(const std::string& sql, const A&... args) {
        auto r = state.lock()->query_scalar<T>(sql, args...);
        if (!r.ok()) throw std::runtime_error(r.error() + ": " + sql);
        return std::move(r).value();
    }
    // A clip row with the given id and address (other columns defaulted).
    void insert_clip(int64_t id, const std::string& url, const std::string& extra_columns = "",
                     const std::string& extra_values = "") {
        exec("INSERT INTO clips (id, url, title, created_at, updated_at" + extra_columns + ") VALUES (" +
             std::to_string(id) + ", '" + url + "', 'Clip " + std::to_string(id) + "', 100, 100" + extra_values + ")");
    }
    void insert_feed_item(int64_t id, const std::string& url, const std::string& clip_id = "NULL", int is_read = 0) {
        exec("INSERT OR IGNORE INTO feeds (id, url, created_at) VALUES (1, 'https://feed.example/rss', 1);"
             "INSERT INTO feed_items (id, feed_id, guid, url, title, fetched_at, is_read, clip_id) VALUES (" +
             std::to_string(id) + ", 1, 'g" + std::to_string(id) + "', '" + url + "', 'Item', 1, " +
             std::to_string(is_read) + ", " + clip_id + ")");
    }

    ClipsState state;

private:
    testing_support::TempDir m_dir;
    fs::path m_path;
};

// The fixture model as the process-wide model's cache (HF_HOME) for the
// test's lifetime; nothing is downloaded.
class FixtureModel {
public:
    FixtureModel() {
        embeddings_fixture::install(m_cache.path());
        embeddings::testing::reset_model();
    }
    ~FixtureModel() { embeddings::testing::reset_model(); }
    std::map<std::string, std::string> env() const { return {{"HF_HOME", m_cache.path().string()}}; }

private:
    testing_support::TempDir m_cache;
    embeddings_fixture::ScopedEnv m_hf_home{"HF_HOME", m_cache.path().string()};
};

// The real command table over a library, with a headless platform that
// records every broadcast.
class Commands {
public:
    explicit Commands(const ClipsState& state)
        : m_platform([this](const nlohmann::ordered_json& rec) {
              std::function<void(const json&)> hook;
              {
                  std::lock_guard lk(m_mu);
                  m_events.push_back(json(rec));
                  hook = m_hook;
              }
              if (hook) hook(json(rec));
          }),
          m_app(m_platform) {
        lib::ipc_builder();
        m_app.state().manage(std::make_shared<ClipsState>(state));
    }
    // Deletion timers still asleep, and detached work this App started (a
    // saved clip's AI pipeline), must leave it alone once it is gone.
    ~Commands() {
        clips::pending_deletions::close_finalize_timers(m_app);
        testing_support::drain_detached_tasks(m_app);
    }
    Commands(const Commands&) = delete;

    // Dispatches as the front end does and waits for the reply:
    // {"ok": value} or {"err": text}.
    json call(const std::string& name, json args = json::object()) {
        std::promise<lib::Reply> got;
        auto future = got.get_future();
        bool handled = lib::CommandTable::instance().dispatch(m_app, name, std::move(args), "main",
                                                              [&](lib::Reply r) { got.set_value(std::move(r)); });
        if (!handled) return json{{"err", "no handler for " + name}};
        lib::Reply r = future.get();
        return json{{r.ok ? "ok" : "err", json(r.value)}};
    }
    // Payloads of the events of that name, in order.
    std::vector<json> events(const std::string& name) const {
        std::lock_guard lk(m_mu);
        std::vector<json> out;
        for (const auto& e : m_events)
            if (e.value("event", "") == name) out.push_back(e["payload"]);
        return out;
    }
    // Every broadcast ({"event", "payload"}) in order.
    std::vector<json> all_events() const {
        std::lock_guard lk(m_mu);
        return m_events;
    }
    void clear_events() {
        std::lock_guard lk(m_mu);
        m_events.clear();
    }
    // Runs on the emitting thread right after each broadcast ({"event",
    // "payload"}), with nothing of the fixture locked.
    void on_event(std::function<void(const json&)> hook) {
        std::lock_guard lk(m_mu);
        m_hook = std::move(hook);
    }
    lib::App& app() { return m_app; }

private:
    mutable std::mutex m_mu;
    std::vector<json> m_events;
    std::function<void(const json&)> m_hook;
    platform::HeadlessPlatform m_platform;
    lib::App m_app;
};

// A core listener of `event` that takes the database lock on another
// thread, as a listener doing database work would, and waits up to 2 s for
// it: it finds the lock free only when the event is sent after the lock is
// released (a listener on the emitting thread would otherwise deadlock).
class DatabaseListener {
public:
    DatabaseListener(const std::string& event, clips::db::ClipsState state) {
        m_id = platform::listen(event, [this, state](const json&) {
            auto done = std::make_shared<std::promise<void>>();
            auto finished = done->get_future();
            std::thread([state, done] {
                (void)state.lock();
                done->set_value();
            }).detach();
            std::lock_guard lk(m_mu);
            m_results.push_back(finished.wait_for(std::chrono::seconds(2)) == std::future_status::ready);
        });
    }
    ~DatabaseListener() { platform::unlisten(m_id); }
    // One entry per event: whether the lock was free.
    std::vector<bool> results() {
        std::lock_guard lk(m_mu);
        return m_results;
    }

private:
    uint64_t m_id = 0;
    std::mutex m_mu;
    std::vector<bool> m_results;
};

}  // namespace clip_test
