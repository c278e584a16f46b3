// libFuzzer target for url::parse (scripts/fuzz url_parse). The text before
// the first line break, when there is one, is parsed as the base of the rest.
// A parsed URL must serialise to text that parses back to the same URL, and
// the form codec must read back what it writes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
                 static_cast<int>(b.size()), b.data());
    std::abort();
}

void check(const url::Url& u) {
    const std::string href = u.href();
    auto again = url::parse(href);
    if (!again.ok()) fail("a serialised URL does not parse", href, again.error());
    if (again->href() != href) fail("a serialised URL parses to another URL", href, again->href());
    (void)u.host_str();
    (void)u.port_or_default();
    (void)u.path();
    (void)u.href_without_fragment();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t nl = text.find('\n');
    std::string_view input = nl == std::string_view::npos ? text : text.substr(nl + 1);

    if (nl != std::string_view::npos) {
        auto base = url::parse(text.substr(0, nl));
        if (base.ok()) {
            check(*base);
            if (auto joined = url::parse(input, &*base); joined.ok()) check(*joined);
        }
    }
    if (auto u = url::parse(input); u.ok()) check(*u);

    auto pairs = url::parse_form(input);
    std::string form = url::serialize_form(pairs);
    if (url::parse_form(form) != pairs) fail("the form codec does not read back what it wrote", input, form);
    (void)url::percent_decode(input);
    return 0;
}
