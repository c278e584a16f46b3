// The parser against vectors recorded from Node's WHATWG URL class
// (tests/url/gen_vectors.js), plus the form-encoding helpers.
#include "url/url.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// The path starts at the source directory, so the working directory doesn't matter. A file that is
// missing or not JSON makes parse throw, which fails the test.
nlohmann::json load_vectors() {
    std::ifstream f(std::string(FARROWLUNE_SOURCE_DIR) + "/tests/url/url_vectors.json");
    return nlohmann::json::parse(f)["vectors"];
}

// Where the oracle's engine departs from the standard, the standard holds:
// ".." at the end of a non-special path leaves an empty last segment, and a
// relative reference against an opaque-path base (other than "#...") fails.
bool oracle_deviation(const std::string& input, const nlohmann::json& base) {
    // A vector without a base holds null, which compares unequal to the string, so it needs no
    // check of its own.
    return input == "sc://x/.." || (input == "a?b#c" && base == "mailto:someone@example.com");
}

TEST(UrlParser, MatchesNodeOracleVectors) {
    auto vectors = load_vectors();
    // Guards against a cut-down vector file, with which the loop would pass while testing little.
    ASSERT_GT(vectors.size(), 500u);
    int failures = 0;
    for (const auto& v : vectors) {
        std::string input = v["input"];
        std::optional<url::Url> base;
        if (!v["base"].is_null()) {
            auto b = url::parse(v["base"].get<std::string>());
            ASSERT_TRUE(b.ok()) << v["base"];
            // Copied out because b ends with this block, while parse below takes a pointer to the
            // base.
            base = *b;
        }
        auto r = url::parse(input, base ? &*base : nullptr);
 // The input has been parsed by now, but its result isn't compared. The next test pins down what
 // these two inputs must give.
 if (oracle_deviation(input, v["base"])) continue;
        // Dumped as JSON so that control characters and quotes in an input stay readable in the
        // failure text.
        std::string where = "input=" + nlohmann::json(input).dump() + " base=" + v["base"].dump();
        if (v.contains("failure")) {
            if (r.ok()) {
                ++failures;
                ADD_FAILURE() << where << " should fail, got " << r->href();
            }
            continue;
        }
        if (!r.ok()) {
            ++failures;
            ADD_FAILURE() << where << " failed: " << r.error() << " expected " << v["href"];
            continue;
        }
        const url::Url& u = *r;
        // The URL class reports an absent and an empty query alike as "", and the same for the
        // fragment, while Url keeps them apart. The href comparison below still notices a lost "?"
        // or "#".
        std::string search = u.query() && !u.query()->empty() ? "?" + *u.query() : "";
        std::string hash = u.fragment() && !u.fragment()->empty() ? "#" + *u.fragment() : "";
        std::string port = u.port() ? std::to_string(*u.port()) : "";
        bool same = u.href() == v["href"] && u.scheme() + ":" == v["protocol"] && u.username() == v["username"] &&
                    u.password() == v["password"] && u.host().value_or("") == v["hostname"] && port == v["port"] &&
                    u.path() == v["pathname"] && search == v["search"] && hash == v["hash"];
        if (!same) {
            // Counted and reported without stopping, so one run lists all mismatches.
            ++failures;
            ADD_FAILURE() << where << " got " << u.href() << " expected " << v["href"];
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST(UrlParser, FollowsTheStandardWhereTheOracleDeparts) {
    auto dotdot = url::parse("sc://x/..");
    ASSERT_TRUE(dotdot.ok());
    EXPECT_EQ(dotdot->href(), "sc://x/");
    auto base = url::parse("mailto:someone@example.com");
    ASSERT_TRUE(base.ok());
    // A mailto path is opaque, so there are no segments to resolve "a?b#c" against. Only the
    // fragment can be replaced, as the next case shows.
    EXPECT_FALSE(url::parse("a?b#c", &*base).ok());
    auto frag = url::parse("#x", &*base);
    ASSERT_TRUE(frag.ok());
    EXPECT_EQ(frag->href(), "mailto:someone@example.com#x");
}

TEST(UrlParser, ErrorTextsNameTheProblem) {
    // Each input breaks one rule, such as a port above 65535 or an IPv4 address with five parts.
    struct Case { const char* input; const char* error; };
    for (auto [input, error] : std::vector<Case>{
             {"example.com/feed", "relative URL without a base"},
             {"http://", "empty host"},
             {"http://h:99999/", "invalid port number"},
             {"http://[::1/", "invalid IPv6 address"},
             {"http://1.2.3.4.5/", "invalid IPv4 address"},
             {"http://a<b/", "invalid domain character"},
         }) {
        auto r = url::parse(input);
        ASSERT_FALSE(r.ok()) << input;
        EXPECT_EQ(r.error(), error) << input;
    }
}

TEST(UrlParser, SettersKeepTheRestOfTheSerialisation) {
    auto r = url::parse("https://u:p@h.example/a?x=1#frag");
    ASSERT_TRUE(r.ok());
    url::Url u = *r;
    // nullopt removes the "?" along with the query.
    u.set_query(std::nullopt);
    EXPECT_EQ(u.href(), "https://u:p@h.example/a#frag");
    u.set_fragment(std::nullopt);
    u.set_username("");
    // The "@" goes only when both user name and password are empty.
    u.set_password("");
    EXPECT_EQ(u.href(), "https://h.example/a");
    // No port is written in the address, so this is the default of https.
    EXPECT_EQ(u.port_or_default(), 443);
}

TEST(FormEncoding, ParsesAndSerialisesLikeTheBrowserForms) {
    // Six pieces between the "&" signs, of which the empty one is dropped, leaving five. A broken
    // escape like %zz stays as it is, and a missing name or value becomes empty.
    auto pairs = url::parse_form("q=a%20b+c&&flag&x=%zz&=v&n=");
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"q", "a b c"}));
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"flag", ""}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"x", "%zz"}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"", "v"}));
    // Escapes work on UTF-8 bytes, so "ä" becomes two of them. "*-._" stay, but "~" doesn't,
    // unlike in ordinary percent-encoding.
    EXPECT_EQ(url::serialize_form({{"q", "a b"}, {"k~", "ä*-._/"}}), "q=a+b&k%7E=%C3%A4*-._%2F");
}

}  // namespace
