// libFuzzer target for the feed parser (scripts/fuzz feed_parser).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rss/feed_parser.h"

// A refused input is a normal outcome and returns 0 like an accepted one; nothing is asserted
// here, so only a crash or a sanitizer report is a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto r = rss::parse_feed(bytes, "https://fuzz.example/feed/");
    if (r.ok()) {
        size_t n = 0;
        for (const auto& e : r->entries) n += e.id.size() + e.links.size();
        (void)n;
    }
    return 0;
}
