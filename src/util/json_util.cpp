#include "util/json_util.h"

#include <algorithm>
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

util::Result<nlohmann::json> parse_json_unique_keys(std::string_view text) {
    // One set of keys per open object: a repeated key fails wherever it is.
    std::vector<std::vector<std::string>> open;
    std::string duplicate;
    nlohmann::json::parser_callback_t cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        switch (event) {
            case nlohmann::json::parse_event_t::object_start: open.emplace_back(); break;
            case nlohmann::json::parse_event_t::object_end:
                if (!open.empty()) open.pop_back();
                break;
            case nlohmann::json::parse_event_t::key: {
                auto k = parsed.get<std::string>();
                if (!open.empty()) {
                    auto& keys = open.back();
                    if (std::find(keys.begin(), keys.end(), k) != keys.end()) {
                        if (duplicate.empty()) duplicate = k;
                    } else {
                        keys.push_back(std::move(k));
                    }
                }
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), cb);
        if (!duplicate.empty()) return err("duplicate field `" + duplicate + "`");
        return v;
    } catch (const nlohmann::json::exception& e) {
        // nlohmann's text names the position; the byte it read is not quoted.
        std::string what = e.what();
        if (auto at = what.find("; last read:"); at != std::string::npos) what.resize(at);
        return err(what);
    }
}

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
