#pragma once
// Reading of the feed commands' record arguments: a record comes as a JSON
// object (fields by key; unknown keys ignored) or as the array of its fields
// in declaration order; a missing key and null both read as absent. Field
// values go through the strict readers of config/json_read.h. A refusal
// leaves as the JSON exception that Invocation::record turns into the
// "invalid args" reply, with the reason naming the field.

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/json_read.h"

namespace rss::detail {

using config::detail::DecodeError;

class RecordFields {
public:
    RecordFields(const nlohmann::json& j, std::string_view record, std::initializer_list<const char*> keys)
        : m_json(j), m_keys(keys) {
        if (j.is_array()) {
            if (j.size() != m_keys.size())
                throw DecodeError("invalid length " + std::to_string(j.size()) + ", expected struct " +
                                  std::string(record) + " with " + std::to_string(m_keys.size()) + " elements");
        } else if (!j.is_object()) {
            throw DecodeError("invalid type: " + util::json_kind_name(j) + ", expected struct " + std::string(record));
        }
    }

    // The field's value, or nullptr when it is absent or null.
    const nlohmann::json* find(const std::string& key) const {
        const nlohmann::json* v = nullptr;
        if (m_json.is_array()) {
            for (size_t i = 0; i < m_keys.size(); ++i)
                if (key == m_keys[i]) v = &m_json[i];
        } else {
            auto it = m_json.find(key);
            if (it != m_json.end()) v = &*it;
        }
        return v && !v->is_null() ? v : nullptr;
    }

    template <class Read>
    auto optional(const std::string& key, Read read) const
        -> std::optional<std::invoke_result_t<Read&, const std::string&, const nlohmann::json&>> {
        const nlohmann::json* v = find(key);
        if (!v) return std::nullopt;
        return read(key, *v);
    }

    template <class Read>
    auto required(const std::string& key, Read read) const {
        const nlohmann::json* v = find(key);
        if (!v) throw DecodeError("missing field `" + key + "`");
        return read(key, *v);
    }

private:
    const nlohmann::json& m_json;
    std::vector<const char*> m_keys;
};

// Runs a record's reader; its refusal becomes the JSON library's exception.
template <class F>
void read_record(F&& read) {
    try {
        read();
    } catch (const DecodeError& e) {
        throw nlohmann::json::other_error::create(501, e.what(), nullptr);
    }
}

}  // namespace rss::detail
