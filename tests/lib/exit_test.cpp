// The exit gate and the end of the exit sequence: what outstanding work
// sees once exit begins, and that the process ends promptly without any
// task touching the application after it is gone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "http/client.h"
#include "lib/commands.h"
#include "lib/startup.h"
#include "lib/tasks.h"
#include "platform/headless_platform.h"
#include "support/feed_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ScopedHome;

namespace {

const std::vector<lib::CommandSpec>& exit_catalogue() {
    static const std::vector<lib::CommandSpec> c = {
        {"test_exit_sync", "test", lib::Exec::Sync, lib::CanFail::Yes, lib::NeedsState::None, {}, "unknown"},
        {"test_exit_async", "test", lib::Exec::Async, lib::CanFail::Yes, lib::NeedsState::None, {}, "unknown"},
        {"test_exit_blocking", "test", lib::Exec::Async, lib::CanFail::Yes, lib::NeedsState::None,
         {{"ms", "i64"}}, "unknown"},
    };
    return c;
}

// Replies of one test, by command name, in arrival order.
class Replies {
public:
    std::function<void(lib::Reply)> to(std::string name) {
        return [this, name](lib::Reply r) {
            std::lock_guard lk(m_mu);
            m_got.emplace_back(name, std::move(r));
            m_cv.notify_all();
        };
    }
    std::vector<std::pair<std::string, lib::Reply>> wait_for(size_t n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lk(m_mu);
        m_cv.wait_for(lk, limit, [&] { return m_got.size() >= n; });
        return m_got;
    }
    size_t count() {
        std::lock_guard lk(m_mu);
        return m_got.size();
    }

private:
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::vector<std::pair<std::string, lib::Reply>> m_got;
};

// Waits (polling) until pred holds or ten seconds pass.
template <class P>
bool eventually(P pred) {
    return testing_support::eventually(pred, std::chrono::seconds(10));
}

class ExitGate : public ::testing::Test {
protected:
    ExitGate()
        : platform([](const nlohmann::ordered_json&) {}),
          app(platform),
          table(exit_catalogue()) {
        table.attach_sync("test_exit_sync", [this](lib::Invocation&) {
            ++ran;
            return lib::ok_reply("sync");
        });
        table.attach_async("test_exit_async", [this](std::shared_ptr<lib::Invocation>) -> runtime::Task<lib::Reply> {
            ++ran;
            auto wait = gate.notified();
            co_await std::move(wait);
            co_return lib::ok_reply("async");
        });
        table.attach_blocking("test_exit_blocking", [this](lib::Invocation& inv) {
            ++ran;
            std::this_thread::sleep_for(std::chrono::milliseconds(inv.get<int64_t>("ms")));
            return lib::ok_reply("blocking");
        });
    }

    ScopedHome home;
    platform::HeadlessPlatform platform;
    lib::App app;
    lib::CommandTable table;
    std::atomic<int> ran{0};
    runtime::Notify gate;
};

TEST_F(ExitGate, NothingNewStartsOnceTheExitRequestArrived) {
    Replies replies;
    ASSERT_TRUE(table.dispatch(app, "test_exit_sync", json::object(), "main", replies.to("sync")));
    ASSERT_TRUE(table.dispatch(app, "test_exit_blocking", json{{"ms", 0}}, "main", replies.to("blocking")));
    ASSERT_EQ(replies.wait_for(2).size(), 2u);
    ASSERT_EQ(ran.load(), 2);

    lib::on_exit_requested(app);
    EXPECT_TRUE(app.exiting());

    // Every kind of command is answered at once and its body never runs.
    for (const char* name : {"test_exit_sync", "test_exit_async", "test_exit_blocking"}) {
        std::optional<lib::Reply> got;
        ASSERT_TRUE(table.dispatch(app, name, json{{"ms", 0}}, "main", [&](lib::Reply r) { got = std::move(r); }));
        ASSERT_TRUE(got.has_value()) << name << ": the refusal is sent before dispatch returns";
        EXPECT_FALSE(got->ok) << name;
        EXPECT_EQ(got->value, "Command " + std::string(name) + " was not run: the application is exiting");
    }
    std::atomic<bool> detached_ran{false};
    EXPECT_FALSE(lib::spawn_detached(app, [](std::atomic<bool>& flag) -> runtime::Task<void> {
        flag = true;
        co_return;
    }(detached_ran)));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ran.load(), 2);
    EXPECT_FALSE(detached_ran.load());
    EXPECT_EQ(app.tasks().outstanding(), 0u);
}

TEST_F(ExitGate, OutstandingWorkIsCountedUntilItEnds) {
    Replies replies;
    ASSERT_TRUE(table.dispatch(app, "test_exit_async", json::object(), "main", replies.to("async")));
    runtime::Notify detached_gate;
    std::atomic<bool> detached_done{false};
    ASSERT_TRUE(lib::spawn_detached_fn(app, [&]() -> runtime::Task<void> {
        auto wait = detached_gate.notified();
        co_await std::move(wait);
        detached_done = true;
    }));
    // A detached task that throws hands its ticket back too.
    ASSERT_TRUE(lib::spawn_detached(app, []() -> runtime::Task<void> {
        throw std::runtime_error("boom");
        co_return;
    }()));
    ASSERT_TRUE(eventually([&] { return app.tasks().outstanding() == 2; }));
    EXPECT_FALSE(app.tasks().wait_idle(30ms));

    // A wake-up sent before its waiter waits is kept for it.
    gate.notify_one();
    auto got = replies.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second.value, "async");
    detached_gate.notify_one();
    EXPECT_TRUE(app.tasks().wait_idle(5s));
    EXPECT_TRUE(detached_done.load());
}

// --- The exit table -------------------------------------------------------
//
// Each case runs in a fresh copy of this test binary (the "threadsafe" death
// test style re-executes it), because the end of the exit sequence stops the
// process-wide runtime for good. A case prints "exit case passed" and exits
// with 0; a failed check prints why and exits with 3. A task that touched
// the freed application would make the sanitizer build abort instead.

[[noreturn]] void case_failed(const std::string& why) {
    std::fprintf(stderr, "exit case failed: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(3);
}

void check(bool ok, const std::string& why) {
    if (!ok) case_failed(why);
}

[[noreturn]] void case_passed() {
    std::fprintf(stderr, "exit case passed\n");
    // Static destructors run with the runtime stopped.
    std::exit(0);
}

// Runs the exit sequence as the entry points do and returns how long it
// took and whether the runtime settled.
std::pair<std::chrono::milliseconds, bool> quit(lib::App& app) {
    auto t0 = std::chrono::steady_clock::now();
    lib::on_exit_requested(app);
    lib::on_exit(app);
    bool settled = lib::stop_background_work(app);
    return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0), settled};
}

// The drain (1 s) and the blocking wait (1 s) bound the exit's own part;
// the rest is slack for a loaded sanitizer run.
constexpr auto kExitBound = 2500ms;

// Quit while add_feed's fetch-on-register waits on a server that has not
// answered: the transfer is stopped at once and the command still ends
// within the drain, with its reply.
void slow_fetch_case() {
    {
        testing_support::FeedServer server;
        testing_support::Route slow;
        slow.body = "<rss version=\"2.0\"><channel><title>late</title></channel></rss>";
        slow.delay = 20s;
        server.route("/slow.xml", slow);
        ScopedHome home;
        testing_support::LogCapture cap;
        platform::HeadlessPlatform platform([](const nlohmann::ordered_json&) {});
        lib::App app(platform);
        check(!lib::run_setup(app, lib::ShellSteps{}).has_value(), "set-up failed");
        lib::ipc_builder();
        Replies replies;
        check(lib::CommandTable::instance().dispatch(app, "add_feed", json{{"url", server.url("/slow.xml")}}, "main",
                                                     replies.to("add_feed")),
              "add_feed not dispatched");
        check(eventually([&] { return server.hits("/slow.xml") == 1; }), "the fetch never reached the server");
        auto [took, settled] = quit(app);
        check(settled, "the runtime did not settle");
        check(took < kExitBound, "exit took " + std::to_string(took.count()) + " ms");
        check(cap.contains("Fetch-on-Register failed"), "the fetch was not stopped");
        check(cap.contains(std::string(http::kStoppedText)), "the fetch failed for another reason");
        auto got = replies.wait_for(1, 0ms);
        check(got.size() == 1 && got[0].second.ok, "add_feed did not reply within the drain");
    }
    case_passed();
}

// Quit while a detached task sleeps for 5 s: it unwinds at once and its
// code after the sleep never runs.
void pending_timer_case() {
    std::atomic<bool> sleeping{false}, resumed{false}, unwound{false};
    {
        ScopedHome home;
        platform::HeadlessPlatform platform([](const nlohmann::ordered_json&) {});
        lib::App app(platform);
        check(!lib::run_setup(app, lib::ShellSteps{}).has_value(), "set-up failed");
        struct Unwound {
            std::atomic<bool>* flag;
            ~Unwound() { *flag = true; }
        };
        check(lib::spawn_detached_fn(app, [&]() -> runtime::Task<void> {
                  Unwound mark{&unwound};
                  sleeping = true;
                  co_await runtime::sleep_for(5s);
                  resumed = true;
                  app.emit("late", json{{"touched", app.state().names().size()}});
              }),
              "the detached task was refused");
        check(eventually([&] { return sleeping.load(); }), "the task never started");
        auto [took, settled] = quit(app);
        check(settled, "the runtime did not settle");
        check(took < kExitBound, "exit took " + std::to_string(took.count()) + " ms");
        check(unwound.load(), "the sleeping task was not unwound");
        check(!resumed.load(), "the task went on after its sleep");
    }
    case_passed();
}

// Guard held by a command's frame: records, when the frame is destroyed,
// whether App was still there to ask.
struct FrameGuard {
    lib::App* app;
    std::atomic<int>* seen;
    ~FrameGuard() { *seen = app->exiting() ? 1 : 2; }
};

// Quit while commands run: one waits on a blocking job that outlasts the
// drain, one waits on a notification that never comes. Neither replies;
// the first one's frame is destroyed before App goes.
void running_commands_case() {
    {
        ScopedHome home;
        testing_support::LogCapture cap;
        platform::HeadlessPlatform platform([](const nlohmann::ordered_json&) {});
        lib::App app(platform);
        check(!lib::run_setup(app, lib::ShellSteps{}).has_value(), "set-up failed");
        lib::CommandTable table(exit_catalogue());
        std::atomic<int> guard_seen{0};
        std::atomic<bool> job_running{false}, after_job{false}, parked{false};
        runtime::Notify never;
        table.attach_async("test_exit_async", [&](std::shared_ptr<lib::Invocation>) -> runtime::Task<lib::Reply> {
            FrameGuard guard{&app, &guard_seen};
            // Past the drain, within the blocking wait.
            auto job = [&job_running] {
                job_running = true;
                std::this_thread::sleep_for(1400ms);
            };
            co_await runtime::spawn_blocking(job);
            after_job = true;
            co_return lib::ok_reply("late");
        });
        table.attach_sync("test_exit_sync", [](lib::Invocation&) { return lib::ok_reply(); });
        Replies replies;
        check(table.dispatch(app, "test_exit_async", json::object(), "main", replies.to("async")), "not dispatched");
        lib::CommandTable waiting(exit_catalogue());
        waiting.attach_async("test_exit_async", [&](std::shared_ptr<lib::Invocation>) -> runtime::Task<lib::Reply> {
            parked = true;
            auto wait = never.notified();
            co_await std::move(wait);
            co_return lib::ok_reply("never");
        });
        check(waiting.dispatch(app, "test_exit_async", json::object(), "main", replies.to("waiting")), "not dispatched");
        check(eventually([&] { return job_running.load() && parked.load(); }), "the commands never started");
        auto [took, settled] = quit(app);
        check(settled, "the runtime did not settle");
        check(took < kExitBound, "exit took " + std::to_string(took.count()) + " ms");
        check(guard_seen == 1, "the command's frame was not destroyed while App lived");
        check(!after_job.load(), "the command resumed after its job");
        check(replies.count() == 0, "a stopped command replied");
        check(cap.contains("Background tasks still running at exit are stopped tasks=2"), "no warning for the two");
    }
    case_passed();
}

// A command whose blocking job ends within the drain gets its reply out.
void drained_command_case() {
    {
        ScopedHome home;
        platform::HeadlessPlatform platform([](const nlohmann::ordered_json&) {});
        lib::App app(platform);
        check(!lib::run_setup(app, lib::ShellSteps{}).has_value(), "set-up failed");
        lib::CommandTable table(exit_catalogue());
        std::atomic<bool> started{false};
        table.attach_blocking("test_exit_blocking", [&](lib::Invocation&) {
            started = true;
            std::this_thread::sleep_for(200ms);
            return lib::ok_reply("done");
        });
        Replies replies;
        check(table.dispatch(app, "test_exit_blocking", json{{"ms", 200}}, "main", replies.to("blocking")),
              "not dispatched");
        check(eventually([&] { return started.load(); }), "the job never started");
        auto [took, settled] = quit(app);
        check(settled, "the runtime did not settle");
        auto got = replies.wait_for(1, 0ms);
        check(got.size() == 1 && got[0].second.ok && got[0].second.value == "done", "the drained command's reply");
        check(took < 1000ms, "exit took " + std::to_string(took.count()) + " ms");
    }
    case_passed();
}

// A blocking job that outlasts every limit: the process ends at once,
// without destroying what the job may still touch.
void stuck_blocking_job_case() {
    ScopedHome* home = new ScopedHome();  // the process ends under it
    (void)home;
    auto* platform = new platform::HeadlessPlatform([](const nlohmann::ordered_json&) {});
    auto* app = new lib::App(*platform);
    check(!lib::run_setup(*app, lib::ShellSteps{}).has_value(), "set-up failed");
    auto* table = new lib::CommandTable(exit_catalogue());
    std::atomic<bool> started{false};
    table->attach_blocking("test_exit_blocking", [&](lib::Invocation& inv) {
        started = true;
        std::this_thread::sleep_for(10s);
        // Would run only if the process lived on.
        inv.app().emit("stuck-job-finished");
        return lib::ok_reply();
    });
    Replies replies;
    check(table->dispatch(*app, "test_exit_blocking", json{{"ms", 10000}}, "main", replies.to("stuck")),
          "not dispatched");
    check(eventually([&] { return started.load(); }), "the job never started");
    auto [took, settled] = quit(*app);
    check(!settled, "the runtime settled with a job still running");
    check(took < kExitBound, "exit took " + std::to_string(took.count()) + " ms");
    std::fprintf(stderr, "exit case passed\n");
    lib::end_process_now(0);
}

struct ExitCase {
    const char* name;
    void (*run)();
};

const ExitCase kExitCases[] = {
    {"quit during a slow fetch", slow_fetch_case},
    {"quit with a pending 5 s timer", pending_timer_case},
    {"quit while async commands run", running_commands_case},
    {"quit while a short blocking command runs", drained_command_case},
    {"quit while a blocking job outlasts the limits", stuck_blocking_job_case},
};

TEST(ExitTable, QuitWithWorkOutstandingIsPromptAndTouchesNothingFreed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : kExitCases) {
        EXPECT_EXIT(
            {
                c.run();
                case_failed("the case returned");
            },
            // A substring, not gtest's regular expression: libonig exports
            // the POSIX regcomp, which the sanitizer build pairs with glibc's
            // regexec, and such a match never returns.
            ::testing::ExitedWithCode(0), ::testing::HasSubstr("exit case passed"))
            << c.name;
    }
}

// The same through the real core as a user runs it: closing the driver's
// input is its quit, once the work is outstanding. The driver lives on only
// through the exit, so a timer or a sleep that went on would show as a late
// line or a slow end.
TEST(ExitThroughDriver, ClosingInputWithWorkOutstandingEndsPromptly) {
    testing_support::FeedServer server;
    testing_support::Route slow;
    slow.body = "<rss version=\"2.0\"><channel><title>late</title></channel></rss>";
    slow.delay = 20s;
    server.route("/slow.xml", slow);
    using testing_support::ProcessResult;
    auto replied = [](const ProcessResult& so_far) { return !so_far.replies().empty(); };
    struct Case {
        const char* name;
        std::vector<json> requests;
        testing_support::InputCloser outstanding;
        std::function<void(const ProcessResult&)> expect;
    };
    const Case cases[] = {
        {"a slow fetch",
         {{{"cmd", "add_feed"}, {"args", {{"url", server.url("/slow.xml")}}}, {"nowait", true}}},
         [&](const ProcessResult&) { return server.hits("/slow.xml") > 0; },
         [](const ProcessResult& r) {
             EXPECT_NE(r.err.find(std::string(http::kStoppedText)), std::string::npos) << r.err;
             auto replies = r.replies();
             ASSERT_EQ(replies.size(), 1u) << r.out;
             EXPECT_TRUE(replies[0]["ok"]["title"].is_null()) << r.out;  // registered without metadata
         }},
        {"a pending 5 s timer",
         {testing_support::call("test_detached_sleep", {{"ms", 5000}})},
         replied,
         [](const ProcessResult& r) {
             auto replies = r.replies();
             ASSERT_EQ(replies.size(), 1u) << r.out;
             EXPECT_EQ(replies[0]["ok"], true);
             EXPECT_EQ(r.out.find("test-sleep-ended"), std::string::npos) << r.out;
         }},
        {"a running async command",
         {{{"cmd", "test_async_sleep"}, {"args", {{"ms", 5000}}}, {"nowait", true}},
          testing_support::call("get_startup_mode")},
         [&](const ProcessResult& so_far) { return so_far.replies().size() == 1; },
         [](const ProcessResult& r) {
             auto replies = r.replies();
             ASSERT_EQ(replies.size(), 2u) << r.out;
             EXPECT_EQ(replies[1]["err"], "cancelled: the runtime is stopping");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome home;
        std::chrono::steady_clock::time_point closed;
        auto r = testing_support::run_driver(c.requests, home.env(), {"--exit-probes"},
                                             [&](const ProcessResult& so_far) {
                                                 if (!c.outstanding(so_far)) return false;
                                                 closed = std::chrono::steady_clock::now();
                                                 return true;
                                             });
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_LT(took, kExitBound);
        EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
        c.expect(r);
    }
}

}  // namespace
