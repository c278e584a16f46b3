#pragma once
// Small JSON helpers shared by the record readers and writers.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

// An optional field as the records write it: the value, or null.
template <class T>
nlohmann::ordered_json json_or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace util
