/*
 * Runs the machine id and application info commands through the driver in a temporary home and
 * compares their complete replies.
 */
#include "config/machine.h"

#include "settings_fixture.h"

namespace {

using namespace settings_test;
using testing_support::call;

TEST(MachineAndAppInfo, CommandsThroughTheDriver) {
    testing_support::ScopedHome home;
    auto out = testing_support::run_driver({call("get_machine_id"), call("get_machine_id"), call("get_app_info")},
                                           home.env(), {"--no-setup"});
    auto replies = out.replies();
    ASSERT_EQ(replies.size(), 3u) << out.err;
    EXPECT_EQ(replies[0], json({{"ok", host_name()}}));
    EXPECT_EQ(replies[1], replies[0]);
    // The whole object is compared, so an additional member fails the test just as a changed
    // version does.
    EXPECT_EQ(replies[2], json({{"ok", {{"identifier", "app.farrowlune.macos"}, {"version", "0.5.0"}}}}));
    // Nothing is written by either command.
    EXPECT_FALSE(fs::exists(home.data_dir() / "settings.json"));
}

}  // namespace
