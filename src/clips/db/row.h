#pragma once
// Column access by name for the record readers of the library database
// (feeds, feed items, clips). Columns are looked up ASCII case-insensitively,
// the first match winning; a missing column, a NULL in a required column or
// a value of another storage class fails the row with a database error
// text. The storage class is checked, not coerced as the C API would (a
// REAL never reads as an integer, a number never as text). A Row borrows the
// statement for the current row only; use it on the statement's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clips/db/connection.h"
#include "util/result.h"

namespace clips::db {

class Row {
public:
    // A column's place found once for all the rows of a statement (`find`),
    // with its name for the failure texts; -1 when there is no such column.
    struct Col {
        int i;
        std::string_view name;
    };

    explicit Row(const Statement& st) : m_st(st) {}

    // The index of the named column, or -1.
    int find(std::string_view name) const;
    // The index of the named column, or "Invalid column name: {name}".
    util::Result<int> index(std::string_view name) const { return index(Col{find(name), name}); }
    util::Result<int> index(Col c) const;
    bool is_null(int i) const { return m_st.column_is_null(i); }

    // Each reader takes the column by name or by a place found before.
    util::Result<std::optional<int64_t>> opt_int(Col c) const;
    util::Result<int64_t> req_int(Col c) const;
    util::Result<std::optional<std::string>> opt_text(Col c) const;
    util::Result<std::string> req_text(Col c) const;
    // An integer or a real, narrowed to a 32-bit float.
    util::Result<std::optional<float>> opt_float(Col c) const;
    // An integer, 0 meaning false.
    util::Result<std::optional<bool>> opt_bool(Col c) const;
    util::Result<bool> req_bool(Col c) const;
    // A BLOB viewed in place (no copy): valid until the statement steps
    // again or is reset. A zero-length BLOB is an empty view.
    util::Result<std::string_view> req_blob(Col c) const;

    util::Result<std::optional<int64_t>> opt_int(std::string_view name) const { return opt_int(by_name(name)); }
    util::Result<int64_t> req_int(std::string_view name) const { return req_int(by_name(name)); }
    util::Result<std::optional<std::string>> opt_text(std::string_view name) const { return opt_text(by_name(name)); }
    util::Result<std::string> req_text(std::string_view name) const { return req_text(by_name(name)); }
    util::Result<std::optional<float>> opt_float(std::string_view name) const { return opt_float(by_name(name)); }
    util::Result<std::optional<bool>> opt_bool(std::string_view name) const { return opt_bool(by_name(name)); }
    util::Result<bool> req_bool(std::string_view name) const { return req_bool(by_name(name)); }

private:
    Col by_name(std::string_view name) const { return Col{find(name), name}; }
    int type(int i) const;
    util::Error type_error(int i, std::string_view name) const;
    static util::Error null_error(std::string_view name);
    const Statement& m_st;
};

}  // namespace clips::db
