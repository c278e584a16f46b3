/*
 * Checks that a float becomes the shortest text that reads back as the same float, and that JSON
 * gets null for values it cannot express.
 */
#include "util/json_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(JsonF32, ShortestTextAndNull) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float v;
        const char* json;
        const char* text;
    } cases[] = {
        {0.35f, "0.35", "0.35"},
        {72.5f, "72.5", "72.5"},
        {1.0f, "1.0", "1"},
        {1e-7f, "1e-07", "1e-07"},
        {3.4028235e38f, "3.4028235e+38", "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45", "1e-45"},
        {std::nanf(""), "null", "NaN"},
        {inf, "null", "inf"},
        {-inf, "null", "-inf"},
    };
    for (const auto& c : cases) {
        // Comparing text catches a float merely widened to double, since 0.35f would then print as
        // 0.3499999940395355.
        EXPECT_EQ(util::json_f32(c.v).dump(), c.json) << c.text;
        EXPECT_EQ(util::format_f32(c.v), c.text);
        // Reading null as a float would throw, and NaN is not equal to itself, so the round trip
        // is limited to finite values.
        if (std::isfinite(c.v)) {
            EXPECT_EQ(nlohmann::json::parse(c.json).get<float>(), c.v) << c.text;
        }
    }
    EXPECT_EQ(util::json_f32(std::optional<float>()).dump(), "null");
    EXPECT_EQ(util::json_f32(std::optional<float>(0.35f)).dump(), "0.35");
}

}  // namespace
