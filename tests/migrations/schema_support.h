#pragma once
// Helpers for the schema tests: a comparable description of a database's
// schema (objects, columns, index shapes) independent of the SQL text that
// created it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "clips/db/connection.h"

namespace schema_support {

using clips::db::Connection;
using clips::db::Statement;

inline Connection open_plain(const std::string& path) {
    auto c = Connection::open(path, Connection::default_open_flags());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    auto conn = std::move(c).value();
    EXPECT_TRUE(conn.execute_batch("PRAGMA foreign_keys = ON").ok());
    return conn;
}

inline void exec(Connection& c, const std::string& sql) {
    auto s = c.execute_batch(sql);
    ASSERT_TRUE(s.ok()) << s.error() << "\n" << sql;
}

inline std::vector<std::string> strings(Connection& c, const std::string& sql) {
    auto rows = c.query_all(sql, [](const Statement& s) {
        std::string row;
        for (int i = 0; i < s.column_count(); ++i) {
            if (i) row += "|";
            row += s.column_is_null(i) ? "NULL" : s.column_text(i);
        }
        return row;
    });
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error()) << "\n" << sql;
    return rows.ok() ? rows.value() : std::vector<std::string>{};
}

inline int64_t scalar(Connection& c, const std::string& sql) {
    auto v = c.query_scalar<int64_t>(sql);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error()) << "\n" << sql;
    return v.ok() ? v.value() : -1;
}

inline std::vector<std::string> columns(Connection& c, const std::string& table) {
    return strings(c, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// Every object with, for tables and views, each column's name, declared
// type, NOT NULL, default and key position; for indexes, uniqueness,
// partiality and each key column (name or expression marker, order,
// collation). The SQL text is left out: older files were created by other
// statements.
inline std::map<std::string, std::vector<std::string>> signature(Connection& c) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& row : strings(c, "SELECT type || ' ' || name || ' ON ' || tbl_name FROM sqlite_master "
                                      "WHERE name NOT LIKE 'sqlite_autoindex_%' ORDER BY name")) {
        auto sp = row.find(' ');
        std::string type = row.substr(0, sp);
        std::string name = row.substr(sp + 1, row.find(' ', sp + 1) - sp - 1);
        auto& sig = out[row];
        if (type == "table" || type == "view") {
            sig = strings(c, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + name +
                                 "') ORDER BY cid");
            auto fks = strings(c, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('" +
                                      name + "') ORDER BY id, seq");
            for (auto& f : fks) sig.push_back("fk " + f);
        } else if (type == "index") {
            sig = strings(c, "SELECT \"unique\", partial FROM pragma_index_list((SELECT tbl_name FROM sqlite_master "
                             "WHERE name = '" + name + "')) WHERE name = '" + name + "'");
            auto keys = strings(c, "SELECT seqno, coalesce(name, '<expr>'), \"desc\", coll FROM pragma_index_xinfo('" +
                                       name + "') WHERE key = 1 ORDER BY seqno");
            sig.insert(sig.end(), keys.begin(), keys.end());
        }
    }
    return out;
}

}  // namespace schema_support
