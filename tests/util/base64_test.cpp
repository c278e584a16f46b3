/*
 * Runs the strict URL-alphabet decoder over inputs paired with their bytes or exact error text,
 * then gives the lenient decoder one padded input.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64UrlStrict, DecodesOrSaysWhy) {
    struct Case {
        const char* in;
        // A row sets either bytes or error, and bytes decides which branch checks it.
        std::optional<std::string> bytes;
        const char* error;
    };
    // Three symbols carry 18 bits for two bytes, so the last two bits must be zero: 'k' is 36
    // (100100) and passes, 'l' is 37 (100101) and is refused. One symbol over a group of four, as
    // in lengths 1 and 5, cannot fill a byte.
    for (const auto& c : std::vector<Case>{
             {"", "", nullptr},
             {"aGk", "hi", nullptr},
             {"aGVsbG8", "hello", nullptr},
             {"-_8", "\xFB\xFF", nullptr},
             {"aGk=", std::nullopt, "invalid symbol '=' at offset 3"},
             {"a+b/", std::nullopt, "invalid symbol '+' at offset 1"},
             {"ab c", std::nullopt, "invalid symbol 0x20 at offset 2"},
             {"aGVsb", std::nullopt, "invalid input length 5"},
             {"a", std::nullopt, "invalid input length 1"},
             {"aGl", std::nullopt, "invalid last symbol 'l' at offset 2"},
             {"aGVsbG9", std::nullopt, "invalid last symbol '9' at offset 6"},
         }) {
        auto r = util::base64url_decode_strict(c.in);
        if (c.bytes) {
            ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
            EXPECT_EQ(*r, *c.bytes) << c.in;
        } else {
            ASSERT_FALSE(r.ok()) << c.in;
            EXPECT_EQ(r.error(), c.error) << c.in;
        }
    }
    // The lenient reader takes what the strict one refuses.
    EXPECT_EQ(util::base64_decode("aGk="), "hi");
}

}  // namespace
