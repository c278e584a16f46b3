#pragma once
// Small JSON helpers shared by the record readers and writers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace util {

// The name of a JSON value's kind, for decoding errors that must say what was
// found without quoting the value (it can be a secret).
template <class Json>
std::string json_kind_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "floating point";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

// The text as one JSON value, refusing a key given twice in any object
// ("duplicate field `k`"): nlohmann would silently keep one of the two.
// Syntax errors are nlohmann's text without the quoted bytes it read.
util::Result<nlohmann::json> parse_json_unique_keys(std::string_view text);

// A 32-bit float field as the records write it: the number whose JSON text
// is the shortest decimal that reads back to the same float (0.35, not the
// widened double's 0.3499999940395355). NaN and the infinities, which JSON
// cannot carry, are null; so is an absent value.
nlohmann::ordered_json json_f32(float v);
nlohmann::ordered_json json_f32(std::optional<float> v);
// The shortest decimal text that reads back to the same float ("0.35",
// "1e-07"); "NaN", "inf" and "-inf" for the values without one.
std::string format_f32(float v);

// An optional field as the records write it: the value, or null.
template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A list of records as a JSON array, each written by its own to_json
// (found next to the record's type), in list order.
template <class T>
nlohmann::ordered_json to_json_array(const std::vector<T>& records) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& r : records) a.push_back(to_json(r));
    return a;
}

}  // namespace util
