/*
 * Turns a column of the statement's current row into a typed value or an error text. A reader
 * first resolves the column through index, then tests for NULL, then the storage class, and only
 * then fetches the value. The required integer, text and bool readers delegate to another reader
 * and add the NULL failure or the conversion, while req_blob runs the whole sequence itself.
 */
#include "clips/db/row.h"

#include <cctype>

#include <sqlite3.h>

namespace clips::db {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: std::tolower is undefined for a negative char, which a UTF-8 byte can be.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

int Row::find(std::string_view name) const {
    for (int i = 0; i < m_st.column_count(); ++i) {
        const char* n = sqlite3_column_name(m_st.raw(), i);
        if (n && iequals(n, name)) return i;
    }
    return -1;
}

// A failed find travels here as -1 with its name, so lookup by name and by stored place fail
// alike.
util::Result<int> Row::index(Col c) const {
    if (c.i < 0) return util::err("Invalid column name: " + std::string(c.name));
    return c.i;
}

int Row::type(int i) const { return sqlite3_column_type(m_st.raw(), i); }

util::Result<std::optional<int64_t>> Row::opt_int(Col c) const {
    TRY_ASSIGN(int i, index(c));
    if (is_null(i)) return std::optional<int64_t>();
    if (type(i) != SQLITE_INTEGER) return type_error(i, c.name);
    return std::optional<int64_t>(m_st.column_int64(i));
}

util::Result<int64_t> Row::req_int(Col c) const {
    TRY_ASSIGN(auto v, opt_int(c));
    if (!v) return null_error(c.name);
    return *v;
}

util::Result<std::optional<std::string>> Row::opt_text(Col c) const {
    TRY_ASSIGN(int i, index(c));
    if (is_null(i)) return std::optional<std::string>();
    if (type(i) != SQLITE_TEXT) return type_error(i, c.name);
    return std::optional<std::string>(m_st.column_text(i));
}

util::Result<std::string> Row::req_text(Col c) const {
    TRY_ASSIGN(auto v, opt_text(c));
    if (!v) return null_error(c.name);
    return *v;
}

util::Result<std::optional<float>> Row::opt_float(Col c) const {
    TRY_ASSIGN(int i, index(c));
    if (is_null(i)) return std::optional<float>();
    // Integers pass too, but narrowing can round: 16777217 comes back as 16777216.
    if (type(i) != SQLITE_INTEGER && type(i) != SQLITE_FLOAT) return type_error(i, c.name);
    return std::optional<float>(static_cast<float>(m_st.column_double(i)));
}

util::Result<std::optional<bool>> Row::opt_bool(Col c) const {
    TRY_ASSIGN(auto v, opt_int(c));
    if (!v) return std::optional<bool>();
    // Any nonzero integer is true, so 2 and -1 are as well.
    return std::optional<bool>(*v != 0);
}

util::Result<bool> Row::req_bool(Col c) const {
    TRY_ASSIGN(int64_t v, req_int(c));
    return v != 0;
}

util::Result<std::string_view> Row::req_blob(Col c) const {
    TRY_ASSIGN(int i, index(c));
    if (is_null(i)) return null_error(c.name);
    if (type(i) != SQLITE_BLOB) return type_error(i, c.name);
    // The type is tested before this call because SQLite may convert the value on access, after
    // which its reported type is undefined.
    const void* data = sqlite3_column_blob(m_st.raw(), i);
    const int size = sqlite3_column_bytes(m_st.raw(), i);
    // SQLite returns a null pointer for a zero-length BLOB; NULL itself was rejected above.
    if (!data || size <= 0) return std::string_view();
    return std::string_view(static_cast<const char*>(data), static_cast<size_t>(size));
}

util::Error Row::type_error(int i, std::string_view name) const {
    return util::err("Invalid column type at index: " + std::to_string(i) + ", name: " + std::string(name));
}

util::Error Row::null_error(std::string_view name) {
    return util::err("Invalid column type Null, name: " + std::string(name));
}

}  // namespace clips::db
