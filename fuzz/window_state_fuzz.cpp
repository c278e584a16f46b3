// libFuzzer target for the window-state file reader (scripts/fuzz
// window_state). What it accepts must come back unchanged through the writer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "window_state/window_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto state = window_state::parse(text);
    if (!state.ok()) return 0;
    std::string written = window_state::serialize(*state);
    auto again = window_state::parse(written);
    if (!again.ok() || !(*again == *state)) {
        std::fprintf(stderr, "the written state does not read back:\n%s\n", written.c_str());
        std::abort();
    }
    return 0;
}
