#include "util/json_util.h"

#include <charconv>
#include <cmath>

namespace util {
namespace {

// The shortest round-trip text of a finite float.
std::string shortest(float v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

nlohmann::ordered_json json_f32(float v) {
    if (!std::isfinite(v)) return nullptr;
    // The double nearest to the short text: the JSON writer prints the
    // shortest text of that double, which is the short text again.
    // from_chars, not strtod: the GTK shell sets the user's locale, whose
    // decimal separator may not be a point.
    std::string text = shortest(v);
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return d;
}

nlohmann::ordered_json json_f32(std::optional<float> v) { return v ? json_f32(*v) : nlohmann::ordered_json(nullptr); }

std::string format_f32(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return shortest(v);
}

}  // namespace util
