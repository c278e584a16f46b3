/*
 * Lets a test drive commands inside its own process and look at three results: the reply, the
 * events broadcast meanwhile, and the database rows. A call goes through the command table, and
 * its reply callback fulfils a promise, so several calls can be started before the first is
 * awaited. Events arrive through the platform's callback and are kept under a mutex, because they
 * may come from a thread other than the test's. The application is handed a copy of the same
 * database state that the SQL helpers lock, so both work on one library.
 */
#pragma once
// The feed commands in this process: a temporary home, the library database
// opened there (a real SQLite file, migrated), the application handle on the
// headless platform recording every event, and calls dispatched as the front
// end makes them, answered on the shared runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/clips_state.h"
#include "lib/commands.h"
#include "lib/managed.h"
#include "lib/startup.h"
#include "platform/headless_platform.h"
#include "support/feed_server.h"
#include "support/test_env.h"

namespace feed_core {

using nlohmann::json;

struct Event {
    std::string name;
    json payload;
};

class FeedCore {
public:
    FeedCore()
        : platform([this](const nlohmann::ordered_json& rec) { record(rec); }),
          app(platform),
          state(open_state(home.data_dir() / "farrowlune.db")) {
        lib::ipc_builder();
        app.state().manage(std::make_shared<clips::db::ClipsState>(state));
        app.state().manage(exiting);
    }

    // Starts a call; the future holds its reply ({"ok": v} or {"err": text}).
    std::shared_future<json> start(const std::string& name, json args = json::object()) {
        auto promise = std::make_shared<std::promise<json>>();
        std::shared_future<json> reply = promise->get_future().share();
        // The callback may run after this function has returned, so it shares ownership of the
        // promise. A std::promise can only be moved, and the shared pointer keeps the lambda
        // copyable.
        bool handled = lib::CommandTable::instance().dispatch(app, name, std::move(args), "main", [promise](lib::Reply r) {
            json out;
            out[r.ok ? "ok" : "err"] = json::parse(r.value.dump());
            promise->set_value(std::move(out));
        });
        EXPECT_TRUE(handled) << name;
        // With no handler there is no reply to wait for, so the promise is fulfilled here and the
        // caller gets an error object from the future.
        if (!handled) promise->set_value(json{{"err", "not handled"}});
        return reply;
    }
    // Calls and waits for the reply.
    json call(const std::string& name, json args = json::object()) {
        auto reply = start(name, std::move(args));
        if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << name << " gave no reply";
            return json{{"err", "timeout"}};
        }
        return reply.get();
    }

    std::vector<Event> events() const {
        std::lock_guard lk(m_mu);
        return m_events;
    }
    std::vector<json> events_named(const std::string& name) const {
        std::vector<json> out;
        // events() takes the lock and returns a copy. Holding m_mu here as well would deadlock,
        // since std::mutex is not recursive.
        for (const auto& e : events())
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    void clear_events() {
        std::lock_guard lk(m_mu);
        m_events.clear();
    }

    // Runs SQL on the shared connection under its lock.
    void exec(const std::string& sql) {
        auto db = state.lock();
        auto r = db->execute_batch(sql);
        // A fatal assertion returns from this helper only; the calling test carries on after a
        // failed statement.
        ASSERT_TRUE(r.ok()) << r.error() << "\n" << sql;
    }
    int64_t scalar(const std::string& sql) {
        auto db = state.lock();
        auto r = db->query_scalar<int64_t>(sql);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()) << "\n" << sql;
        return r.value_or(-1);
    }

    testing_support::ScopedNoProxy no_proxy;
    // Must stay above state, whose initializer asks it for the data directory: members are built
    // in declaration order, and destroyed in reverse, so app and state go before the home does.
    testing_support::ScopedHome home;
    platform::HeadlessPlatform platform;
    lib::App app;
    clips::db::ClipsState state;
    std::shared_ptr<lib::AppExiting> exiting = std::make_shared<lib::AppExiting>();

private:
    static clips::db::ClipsState open_state(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        auto opened = clips::db::ClipsState::open_at(path);
        if (!std::holds_alternative<clips::db::ClipsState>(opened))
            throw std::runtime_error(std::get<clips::db::DatabaseInitializationError>(opened).message);
        return std::get<clips::db::ClipsState>(std::move(opened));
    }
    void record(const nlohmann::ordered_json& rec) {
        if (!rec.contains("event")) return;
        std::lock_guard lk(m_mu);
        m_events.push_back(Event{rec["event"].get<std::string>(), json::parse(rec["payload"].dump())});
    }

    mutable std::mutex m_mu;
    std::vector<Event> m_events;
};

}  // namespace feed_core
