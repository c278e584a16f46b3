// The local model sidecar with a fake "afm" (a small Python server): start,
// on-demand start, the stop of only what we started, the fast failure
// without a program; and the watcher's restart schedule on a fake clock.
#include "lib/sidecar.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "config/kv_store.h"
#include "lib/app.h"
#include "platform/headless_platform.h"
#include "support/fake_programs.h"
#include "support/feed_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScopedEnv;

constexpr const char* kFakeAfm = R"(#!/usr/bin/env python3
import os, signal, socket, sys, time
mode = os.environ.get("FAKE_AFM_MODE", "serve")
with open(os.environ["FAKE_AFM_LOG"], "a") as f:
    f.write(" ".join(["start"] + sys.argv[1:]) + "\n")
if mode == "ignore_term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
if mode == "never_listen":
    time.sleep(600)
    sys.exit(0)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(os.environ["FAKE_AFM_PORT"])))
s.listen(8)
s.settimeout(0.1)
end = time.time() + float(mode.split(":")[1]) if mode.startswith("die_after") else None
while True:
    if end and time.time() > end:
        os._exit(3)
    try:
        c, _ = s.accept()
        c.recv(65536)
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
        c.close()
    except socket.timeout:
        pass
)";

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

bool process_exists(pid_t pid) { return kill(pid, 0) == 0; }

class Sidecar : public ::testing::Test {
public:
    Sidecar() {
        m_program = m_dir.path() / "afm";
        { std::ofstream(m_program) << kFakeAfm; }
        std::filesystem::permissions(m_program, std::filesystem::perms::owner_all);
        sidecar::set_location_for_tests(sidecar::Location{m_program, port});
        sidecar::set_ready_limit_for_tests(10s);
    }
    ~Sidecar() override {
        sidecar::stop_afm_internal();
        sidecar::set_location_for_tests(std::nullopt);
        sidecar::set_ready_limit_for_tests(std::nullopt);
    }
    std::vector<std::string> starts() const {
        std::ifstream in(m_log_path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    testing_support::TempDir m_dir;
    uint16_t port = free_port();
    std::filesystem::path m_log_path = m_dir.path() / "afm.log";
    ScopedEnv port_env{"FAKE_AFM_PORT", std::to_string(port)};
    ScopedEnv log_env{"FAKE_AFM_LOG", m_log_path.string()};
    std::filesystem::path m_program;
};

TEST_F(Sidecar, StartsOnDemandAndStopsOnlyWhatItStarted) {
    testing_support::LogCapture logs;
    // Not running: the first foundation request starts it and waits.
    EXPECT_TRUE(runtime::block_on(sidecar::ensure_afm_ready("openai")).ok());
    EXPECT_TRUE(starts().empty());
    util::Status ready = runtime::block_on(sidecar::ensure_afm_ready("foundation"));
    ASSERT_TRUE(ready.ok()) << ready.error();
    EXPECT_TRUE(logs.contains("afm was not running, starting on demand"));
    EXPECT_TRUE(sidecar::port_answers(port));
    const auto pid = sidecar::tracked_pid();
    ASSERT_TRUE(pid.has_value());
    // Running: nothing more is started.
    ASSERT_TRUE(runtime::block_on(sidecar::ensure_afm_ready("foundation")).ok());
    EXPECT_EQ(starts(), std::vector<std::string>{"start"});
    // A second start refuses the busy port.
    EXPECT_EQ(sidecar::start_afm_process().error(), "Port " + std::to_string(port) + " already in use");

    sidecar::stop_afm_internal();
    EXPECT_FALSE(process_exists(*pid));
    EXPECT_FALSE(sidecar::port_answers(port));
    EXPECT_FALSE(sidecar::tracked_pid().has_value());

    // The gateway mode restarts it with its argument.
    ASSERT_TRUE(runtime::block_on(sidecar::set_afm_gateway(true)).ok());
    EXPECT_EQ(starts().back(), "start --gateway");
    runtime::block_on(sidecar::set_afm_gateway(false));
    EXPECT_EQ(starts().back(), "start");
}

TEST_F(Sidecar, AChildThatIgnoresTheRequestIsKilledAndAStrangerIsLeftAlone) {
    ScopedEnv mode{"FAKE_AFM_MODE", "ignore_term"};
    auto pid = sidecar::start_afm_process();
    ASSERT_TRUE(pid.ok()) << pid.error();
    ASSERT_TRUE(testing_support::eventually([&] { return sidecar::port_answers(port); }, 10s));
    const auto t0 = std::chrono::steady_clock::now();
    sidecar::stop_afm_internal();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_FALSE(process_exists(*pid));

    // Something else listening on the port survives every stop.
    testing_support::LogCapture logs;
    testing_support::FeedServer stranger;
    sidecar::set_location_for_tests(sidecar::Location{m_program, static_cast<uint16_t>(stranger.port())});
    EXPECT_EQ(sidecar::start_afm_process().error(), "Port " + std::to_string(stranger.port()) + " already in use");
    sidecar::stop_afm_internal();
    sidecar::stop_afm_internal();
    EXPECT_TRUE(sidecar::port_answers(static_cast<uint16_t>(stranger.port())));
    EXPECT_TRUE(logs.contains("another program owns it, left alone"));
}

TEST_F(Sidecar, ASidecarThatNeverListensOrIsMissingFails) {
    {
        ScopedEnv mode{"FAKE_AFM_MODE", "never_listen"};
        sidecar::set_ready_limit_for_tests(1500ms);
        util::Status s = runtime::block_on(sidecar::ensure_afm_ready("foundation"));
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.error().find("afm did not become ready within 1s (pid="), std::string::npos) << s.error();
        EXPECT_NE(s.error().find("alive=true"), std::string::npos) << s.error();
        sidecar::stop_afm_internal();
    }
    sidecar::set_location_for_tests(sidecar::Location{m_dir.path() / "missing-afm", port});
    const auto t0 = std::chrono::steady_clock::now();
    util::Status missing = runtime::block_on(sidecar::ensure_afm_ready("foundation"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("afm is not installed"), std::string::npos) << missing.error();
    EXPECT_FALSE(sidecar::executable().has_value());
}

TEST(SidecarProvider, OnlyAnActiveFoundationProviderStartsIt) {
    testing_support::ScopedHome home;
    platform::HeadlessPlatform platform([](const nlohmann::ordered_json&) {});
    lib::App app(platform);
    auto set = [](const std::string& type, const std::string& active) {
        auto store = config::open_settings_store();
        ASSERT_TRUE(store.ok());
        nlohmann::json p = {{"id", "p1"}, {"name", "P"}, {"type", type}, {"apiFormat", nullptr}, {"endpoint", "http://127.0.0.1:9999/v1"},
                            {"apiKey", nullptr}, {"model", "m"}, {"availableModels", nullptr}, {"modelsLastFetched", nullptr},
                            {"createdAt", 1}, {"updatedAt", 2}};
        (*store)->set("llmConfig", nlohmann::ordered_json{{"providers", {p}}, {"activeProviderId", active}});
    };
    EXPECT_FALSE(sidecar::check_active_foundation_provider(app));
    set("foundation", "p1");
    EXPECT_TRUE(sidecar::check_active_foundation_provider(app));
    set("foundation", "other");
    EXPECT_FALSE(sidecar::check_active_foundation_provider(app));
    set("openai", "p1");
    EXPECT_FALSE(sidecar::check_active_foundation_provider(app));
}

// The watcher's rule on a fake clock: what it slept, and how it ended.
struct Watched {
    std::vector<int> sleeps;  // seconds
    int restarts = 0;
};

Watched watch(std::function<bool(int look)> alive, std::function<bool(int attempt)> restart,
              std::function<std::chrono::seconds(int look)> extra_time = nullptr) {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
    auto w = std::make_shared<Watched>();
    auto looks = std::make_shared<int>(0);
    auto attempts = std::make_shared<int>(0);
    sidecar::WatchDeps deps;
    deps.clock.now = [now] { return *now; };
    deps.clock.sleep = [now, w](std::chrono::steady_clock::duration d) -> runtime::Task<void> {
        *now += d;
        w->sleeps.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
        co_return;
    };
    deps.alive = [=] {
        const int look = (*looks)++;
        if (extra_time) *now += extra_time(look);
        return alive(look);
    };
    deps.restart = [=] { return restart((*attempts)++); };
    deps.stopped = [w] { return w->sleeps.size() > 200; };
    w->restarts = runtime::block_on(sidecar::watch_sidecar(deps));
    return *w;
}

TEST(SidecarWatcher, RestartsAfterTwoFourAndSixSecondsThenGivesUp) {
    // Dies at every look: three restarts, the fourth death ends it.
    Watched always = watch([](int) { return false; }, [](int) { return true; });
    EXPECT_EQ(always.sleeps, (std::vector<int>{5, 2, 5, 4, 5, 6, 5}));
    EXPECT_EQ(always.restarts, 3);

    // Alive a while between deaths: only the looks in between.
    Watched some = watch([](int look) { return look == 1 || look == 2; }, [](int) { return true; });
    EXPECT_EQ(some.sleeps, (std::vector<int>{5, 2, 5, 5, 5, 4, 5, 6, 5}));

    // A failed restart ends it at once.
    Watched failed = watch([](int) { return false; }, [](int attempt) { return attempt == 0; });
    EXPECT_EQ(failed.sleeps, (std::vector<int>{5, 2, 5, 4}));
    EXPECT_EQ(failed.restarts, 1);

    // A death more than 300 s after the last restart starts the count again.
    Watched reset = watch([](int look) { return look != 0 && look != 1 && look != 3 && look != 4 && look != 5; },
                          [](int) { return true; },
                          [](int look) { return look == 3 ? std::chrono::seconds(301) : std::chrono::seconds(0); });
    // look 0 dies (2 s), 1 dies (4 s), 2 alive, 3 dies 301 s later (2 s again), 4 dies (4 s), 5 dies (6 s), then 6 ...
    EXPECT_EQ(std::vector<int>(reset.sleeps.begin(), reset.sleeps.begin() + 11), (std::vector<int>{5, 2, 5, 4, 5, 5, 2, 5, 4, 5, 6}));
    EXPECT_EQ(reset.restarts, 5);
}

}  // namespace
