// Event and stream payloads on their way out of the core: a record keeps its
// key order, a map keeps the sorted order it always had.
#include "platform/headless_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/app.h"
#include "lib/commands.h"
#include "platform/event_bus.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The keys are deliberately out of alphabetical order at both levels, so any passage through the
// sorting json type shows up in the dumped text.
ordered_json record() {
    ordered_json r;
    r["zeta"] = 1;
    r["alpha"] = ordered_json{{"y", true}, {"b", nullptr}};
    r["mid"] = "m";
    return r;
}

TEST(HeadlessPlatform, EventPayloadsKeepTheirForm) {
    std::vector<std::string> lines;
    platform::HeadlessPlatform platform([&](const ordered_json& j) { lines.push_back(j.dump()); });
    lib::App app(platform);
    json map = {{"zeta", 1}, {"alpha", 2}};

    app.emit("a-record", record());
    app.emit("a-map", map);
    // A braced list arrives sorted like the map above, so a caller who needs a fixed key order has
    // to pass an ordered_json.
    app.emit("a-list", {{"zeta", 1}, {"alpha", 2}});
    app.emit("a-value", int64_t{42});
    app.emit("a-text", std::string("t"));
    app.emit("nothing");
    // Skips App and calls the platform itself; the line must have the same form as the first one.
    platform.emit("direct", record());

    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"event":"a-record","payload":{"zeta":1,"alpha":{"y":true,"b":null},"mid":"m"}})",
                         R"({"event":"a-map","payload":{"alpha":2,"zeta":1}})",
                         R"({"event":"a-list","payload":{"alpha":2,"zeta":1}})",
                         R"({"event":"a-value","payload":42})",
                         R"({"event":"a-text","payload":"t"})",
                         R"({"event":"nothing","payload":null})",
                         R"({"event":"direct","payload":{"zeta":1,"alpha":{"y":true,"b":null},"mid":"m"}})",
                     }));
}

TEST(HeadlessPlatform, CoreListenersSeeTheSamePayload) {
    platform::HeadlessPlatform platform([](const ordered_json&) {});
    std::vector<json> got;
    // Listeners are registered by free functions, not on the platform object, yet its emit reaches
    // them. The lambda refers to the local got, so unlisten has to run before the test ends.
    auto id = platform::listen("a-record", [&](const json& p) { got.push_back(p); });
    platform.emit("a-record", record());
    platform::unlisten(id);
    ASSERT_EQ(got.size(), 1u);
    // Listeners receive the sorting json type, so the record is converted before comparing; only
    // the content is checked here, not the key order.
    EXPECT_EQ(got[0], json(record()));
}

TEST(HeadlessPlatform, ChannelPiecesKeepTheirForm) {
    std::vector<std::string> lines;
    platform::HeadlessPlatform platform([&](const ordered_json& j) { lines.push_back(j.dump()); });
    lib::Channel channel(&platform, "main", 7);
    channel.send(record());
    channel.send("text piece");
    channel.send(json{{"zeta", 1}, {"alpha", 2}});
    // Closing sends a last message that takes the next number: after pieces 0, 1 and 2 the end has
    // index 3. The send after it produces no line.
    channel.close();
    channel.send("after close");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"channel":7,"index":0,"message":{"zeta":1,"alpha":{"y":true,"b":null},"mid":"m"},"window":"main"})",
                         R"({"channel":7,"index":1,"message":"text piece","window":"main"})",
                         R"({"channel":7,"index":2,"message":{"alpha":2,"zeta":1},"window":"main"})",
                         R"({"channel":7,"end":true,"index":3,"window":"main"})",
                     }));
}

// A listener's owner may go away once unlisten returns: a call in progress on
// another thread ends first, and a listener may unlisten itself.
TEST(HeadlessPlatform, UnlistenWaitsForCallsInProgress) {
    // Holds the main thread until the listener is running; otherwise unlisten could come first and
    // there would be no call to wait for.
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    auto id = platform::listen("slow", [&](const json&) {
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        finished = true;
    });
    std::thread emitter([] { platform::notify("slow", ordered_json()); });
    entered.get_future().wait();
    platform::unlisten(id);
    // Checked before join on purpose: once the emitter has ended, the flag would be true even if
    // unlisten had returned too early.
    EXPECT_TRUE(finished);
    emitter.join();

    int calls = 0;
    // Declared ahead of listen because the lambda reads it by reference, when called, and by then
    // it holds the id.
    uint64_t self = 0;
    self = platform::listen("once", [&](const json&) {
        ++calls;
        // Here unlisten runs inside the call it would otherwise wait for, so it must not wait for
        // its own thread or the test would hang. The second notify then finds no listener.
        platform::unlisten(self);
    });
    platform::notify("once", ordered_json());
    platform::notify("once", ordered_json());
    EXPECT_EQ(calls, 1);
}

TEST(HeadlessPlatform, ChannelSendsFromManyThreadsKeepOneSequence) {
    std::vector<ordered_json> lines;
    platform::HeadlessPlatform platform([&](const ordered_json& j) { lines.push_back(j); });
    // The threads get copies of this channel, and the copies must share one counter and one closed
    // state. The lines vector has no lock, so the test also relies on sends reaching the callback
    // one at a time.
    lib::Channel channel(&platform, "main", 3);
    constexpr int kThreads = 8, kPieces = 200;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([channel, t]() mutable {
            for (int i = 0; i < kPieces; ++i) channel.send(json(t * kPieces + i));
        });
    for (auto& s : senders) s.join();
    lib::Channel copy = channel;
    // Closing a copy closes the original too, so the send and the second close after it add
    // nothing.
    copy.close();
    channel.send("after close");
    channel.close();
    // 8 threads with 200 pieces give 1600 lines, plus one for the end: 1601, numbered 0 to 1600.
    ASSERT_EQ(lines.size(), size_t(kThreads * kPieces + 1));
    // The index must equal the position, so taking a number and delivering the piece has to be one
    // step; otherwise two threads could deliver in swapped order.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i]["index"], i);
    EXPECT_TRUE(lines.back().value("end", false));
}

}  // namespace
