#pragma once
// Strict readers of settings values, shared by the settings records. They
// throw `DecodeError` with a text naming the key and the JSON kind found
// (never the value itself); the record readers catch it at their border.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_util.h"

namespace config::detail {

using nlohmann::json;

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline std::string kind_name(const json& v) { return util::json_kind_name(v); }

[[noreturn]] inline void type_mismatch(const std::string& key, const json& v, const std::string& expected) {
    throw DecodeError("invalid type for `" + key + "`: " + kind_name(v) + ", expected " + expected);
}

inline bool read_bool(const std::string& key, const json& v) {
    if (!v.is_boolean()) type_mismatch(key, v, "a boolean");
    return v.get<bool>();
}

inline std::string read_text(const std::string& key, const json& v) {
    if (!v.is_string()) type_mismatch(key, v, "a string");
    return v.get<std::string>();
}

// Any JSON number.
inline double read_float(const std::string& key, const json& v) {
    if (!v.is_number()) type_mismatch(key, v, "f64");
    return v.get<double>();
}

// An integer written without a fraction part (5.0 is refused) within range.
template <class Int>
Int read_int(const std::string& key, const json& v, const char* name) {
    if (!v.is_number_integer()) type_mismatch(key, v, name);
    bool in_range;
    if (v.is_number_unsigned()) {
        in_range = v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<Int>::max());
    } else {
        int64_t x = v.get<int64_t>();
        in_range = x >= std::numeric_limits<Int>::min() && x <= std::numeric_limits<Int>::max();
    }
    if (!in_range) throw DecodeError("invalid value for `" + key + "`: integer out of range, expected " + name);
    return static_cast<Int>(v.get<int64_t>());
}

inline int64_t read_i64(const std::string& key, const json& v) { return read_int<int64_t>(key, v, "i64"); }
inline int32_t read_i32(const std::string& key, const json& v) { return read_int<int32_t>(key, v, "i32"); }

// One of a fixed set of words, compared exactly; the refusal lists the
// words allowed and never quotes the one sent.
inline std::string read_choice(const std::string& key, const json& v, std::initializer_list<const char*> allowed) {
    std::string s = read_text(key, v);
    for (const char* a : allowed)
        if (s == a) return s;
    std::string expected;
    for (const char* a : allowed) expected += (expected.empty() ? "`" : ", `") + std::string(a) + "`";
    throw DecodeError("unknown variant for `" + key + "`, expected one of " + expected);
}

inline std::vector<std::string> read_texts(const std::string& key, const json& v) {
    if (!v.is_array()) type_mismatch(key, v, "a sequence");
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(read_text(key, e));
    return out;
}

inline std::vector<int64_t> read_i64s(const std::string& key, const json& v) {
    if (!v.is_array()) type_mismatch(key, v, "a sequence");
    std::vector<int64_t> out;
    for (const auto& e : v) out.push_back(read_i64(key, e));
    return out;
}

// A key that must be present.
template <class Read>
auto required(const json& obj, const std::string& key, Read read) {
    auto it = obj.find(key);
    if (it == obj.end()) throw DecodeError("missing field `" + key + "`");
    return read(key, *it);
}

// A key that takes `fallback` when missing (null is still refused).
template <class Read, class T>
T or_absent(const json& obj, const std::string& key, Read read, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    return read(key, *it);
}

// An optional key: missing or null is nothing.
template <class Read>
auto optional(const json& obj, const std::string& key, Read read)
    -> std::optional<decltype(read(key, obj))> {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return read(key, *it);
}

// Runs the reader of a record argument, which must be an object ("invalid
// type: {kind}, expected struct {name}" otherwise). A refusal leaves as the
// JSON library's exception, which Invocation::record turns into the
// "invalid args" reply naming the argument.
template <class Read>
void read_record(const json& j, const char* name, Read&& read) {
    try {
        if (!j.is_object()) throw DecodeError("invalid type: " + kind_name(j) + ", expected struct " + name);
        read();
    } catch (const DecodeError& e) {
        throw json::other_error::create(501, e.what(), nullptr);
    }
}

}  // namespace config::detail
