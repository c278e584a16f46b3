#pragma once
// The name of a JSON value's kind, for decoding errors that must say what was
// found without quoting the value (it can be a secret).

#include <string>

#include <nlohmann/json.hpp>

namespace util {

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

}  // namespace util
