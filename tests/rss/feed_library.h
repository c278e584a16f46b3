#pragma once
// A real library file for the feed reading tests: opened and migrated like
// the application's, with helpers that write feeds, folders, items, clips
// and stored vectors by SQL, and an in-process command surface over it (the
// dispatcher, JSON in and out as the front end sends it, events recorded).

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "embeddings/embedding_model.h"
#include "embeddings/vector_format.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "platform/headless_platform.h"
#include "support/app_drain.h"
#include "support/test_env.h"

namespace feed_library {

using nlohmann::json;

struct Item {
    int64_t feed_id = 0;
    std::string title = "";
    std::optional<std::string> summary = std::nullopt;
    std::optional<int64_t> published_at = std::nullopt;
    int64_t fetched_at = 0;
    bool is_read = false;
    std::optional<double> interest_score = std::nullopt;
    std::optional<int64_t> clip_id = std::nullopt;
    std::optional<int64_t> id = std::nullopt;  // explicit row id
};

class Library {
public:
    // A library in a temporary folder of its own, or at `path` (for a
    // driver's home; close it before the driver runs).
    explicit Library(std::optional<std::filesystem::path> path = std::nullopt)
        : m_path(path ? *path : m_dir.path() / "farrowlune.db") {
        std::filesystem::create_directories(m_path.parent_path());
        auto opened = clips::db::ClipsState::open_at(m_path);
        if (!std::holds_alternative<clips::db::ClipsState>(opened))
            throw std::runtime_error(std::get<clips::db::DatabaseInitializationError>(opened).text());
        state = std::get<clips::db::ClipsState>(std::move(opened));
    }

    const std::filesystem::path& path() const { return m_path; }

    // Runs `f` on the connection: the batch's while one is open, else under
    // a lock of its own.
    template <class F>
    auto with_conn(F f) {
        if (m_batch) return f(**m_batch);
        auto db = state.lock();
        return f(*db);
    }
    // Writes between begin_batch and commit_batch go into one transaction
    // under one hold of the lock.
    void begin_batch() {
        m_batch.emplace(state.lock());
        if (!(*m_batch)->execute_batch("BEGIN").ok()) throw std::runtime_error("BEGIN failed");
    }
    void commit_batch() {
        if (!(*m_batch)->execute_batch("COMMIT").ok()) throw std::runtime_error("COMMIT failed");
        m_batch.reset();
    }

    void exec(const std::string& sql) {
        with_conn([&](clips::db::Connection& c) {
            auto r = c.execute_batch(sql);
            if (!r.ok()) throw std::runtime_error(r.error() + " in " + sql);
        });
    }

    template <class... A>
    int64_t insert(const std::string& sql, const A&... args) {
        return with_conn([&](clips::db::Connection& c) {
            auto r = c.execute(sql, args...);
            if (!r.ok()) throw std::runtime_error(r.error() + " in " + sql);
            return c.last_insert_rowid();
        });
    }

    template <class T, class... A>
    T scalar(const std::string& sql, const A&... args) {
        return with_conn([&](clips::db::Connection& c) {
            auto r = c.query_scalar<T>(sql, args...);
            if (!r.ok()) throw std::runtime_error(r.error() + " in " + sql);
            return *r;
        });
    }

    int64_t folder(const std::string& name) {
        return insert("INSERT INTO feed_folders (name, created_at) VALUES (?1, 1)", name);
    }
    int64_t feed(const std::string& title, std::optional<int64_t> folder = std::nullopt) {
        ++m_feeds;
        return insert("INSERT INTO feeds (url, title, created_at, folder_id) VALUES (?1, ?2, 1, ?3)",
                      "https://feeds.example/" + std::to_string(m_feeds) + ".xml", title, folder);
    }
    int64_t clip(const std::string& url, std::optional<double> score) {
        return insert("INSERT INTO clips (url, title, created_at, updated_at, interest_score) VALUES (?1, 'clip', 1, 1, ?2)",
                      url, score);
    }
    int64_t item(const Item& it) {
        ++m_items;
        std::string n = std::to_string(m_items);
        return insert(
            "INSERT INTO feed_items (id, feed_id, guid, url, title, summary, published_at, fetched_at, is_read, "
            "interest_score, clip_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
            it.id, it.feed_id, "guid-" + n, "https://items.example/" + n, it.title, it.summary, it.published_at,
            it.fetched_at, it.is_read ? 1 : 0, it.interest_score, it.clip_id);
    }
    void vector(int64_t item_id, const std::vector<float>& v,
                const std::string& model = embeddings::FEATURE_MODEL_KEY) {
        std::string bytes = embeddings::serialize_f32_le(v);
        with_conn([&](clips::db::Connection& c) {
        auto st = c.prepare(
            "INSERT OR REPLACE INTO feed_item_embeddings (feed_item_id, model, dim, vector, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, 1)");
        if (!st.ok()) throw std::runtime_error(st.error());
        (void)st->bind(1, item_id);
        (void)st->bind(2, model);
        (void)st->bind(3, static_cast<int64_t>(v.size()));
        (void)st->bind_blob(4, bytes.data(), bytes.size());
        auto r = st->run();
        if (!r.ok()) throw std::runtime_error(r.error());
        });
    }

private:
    testing_support::TempDir m_dir;
    std::filesystem::path m_path;

public:
    clips::db::ClipsState state;

private:
    std::optional<clips::db::ClipsState::Db::Guard> m_batch;
    int m_feeds = 0;
    int m_items = 0;
};

// The command surface over a library, in process.
class Commands {
public:
    explicit Commands(Library& lib)
        : m_platform([this](const json& j) { record(j); }), m_app(m_platform) {
        lib::ipc_builder();
        m_app.state().manage(std::make_shared<clips::db::ClipsState>(lib.state));
    }
    ~Commands() { testing_support::drain_detached_tasks(m_app); }
    Commands(const Commands&) = delete;

    lib::Reply call(const std::string& name, json args = json::object()) {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<lib::Reply> got;
        bool handled = lib::CommandTable::instance().dispatch(m_app, name, std::move(args), "main", [&](lib::Reply r) {
            std::lock_guard lk(mu);
            got = std::move(r);
            cv.notify_all();
        });
        if (!handled) return lib::err_reply("no such command " + name);
        std::unique_lock lk(mu);
        cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.has_value(); });
        return got.value_or(lib::err_reply("no reply from " + name));
    }

    // The reply's value; a failure fails the test.
    json ok(const std::string& name, json args = json::object()) {
        lib::Reply r = call(name, args);
        EXPECT_TRUE(r.ok) << name << " " << args.dump() << " -> " << r.value.dump();
        return json::parse(r.value.dump());
    }
    // The rejection text; a success fails the test.
    std::string err(const std::string& name, json args = json::object()) {
        lib::Reply r = call(name, args);
        EXPECT_FALSE(r.ok) << name << " " << args.dump() << " -> " << r.value.dump();
        return r.value.is_string() ? r.value.get<std::string>() : r.value.dump();
    }

    std::vector<json> events(const std::string& name) const {
        std::lock_guard lk(m_mu);
        std::vector<json> out;
        for (const auto& e : m_events)
            if (e.value("event", "") == name) out.push_back(e.value("payload", json()));
        return out;
    }
    // The names of every event so far, in broadcast order.
    std::vector<std::string> event_names() const {
        std::lock_guard lk(m_mu);
        std::vector<std::string> out;
        for (const auto& e : m_events) out.push_back(e.value("event", ""));
        return out;
    }
    void clear_events() {
        std::lock_guard lk(m_mu);
        m_events.clear();
    }
    lib::App& app() { return m_app; }

private:
    void record(const json& j) {
        std::lock_guard lk(m_mu);
        m_events.push_back(j);
    }

    testing_support::ScopedHome m_home;
    platform::HeadlessPlatform m_platform;
    lib::App m_app;
    mutable std::mutex m_mu;
    std::vector<json> m_events;
};

// The ids of a JSON list of items, in order.
inline std::vector<int64_t> ids_of(const json& items) {
    std::vector<int64_t> out;
    for (const auto& i : items) out.push_back(i["id"].get<int64_t>());
    return out;
}

}  // namespace feed_library
