/*
 * Takes one folder from missing to empty, to holding card0, to holding renderD128 as well, and
 * expects a GPU to be reported only in that last state.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/rendering.h"
#include "support/test_env.h"

namespace {

TEST(Rendering, ARenderNodeMeansAGpu) {
    testing_support::TempDir dri;
    EXPECT_FALSE(platform::has_gpu_render_node(dri.path() / "missing"));
    EXPECT_FALSE(platform::has_gpu_render_node(dri.path()));
    std::ofstream(dri.path() / "card0").put('x');
    EXPECT_FALSE(platform::has_gpu_render_node(dri.path())) << "a display node alone renders nothing";
    std::ofstream(dri.path() / "renderD128").put('x');
    EXPECT_TRUE(platform::has_gpu_render_node(dri.path()));
}

}  // namespace
