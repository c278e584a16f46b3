/*
 * Runs the SQL of the highlight store on a caller's connection and turns the rows into records
 * through two readers that stop at the first column they cannot read. Deleting takes three
 * statements, which belong inside one surrounding operation. The context of a highlight is found
 * by searching the clip's content for the highlight's text, with white space normalised on both
 * sides; the stored offsets play no part in it. No state is kept between calls, and a failing
 * statement or row ends the call with its error.
 */
#include "clips/highlights.h"

#include <algorithm>
#include <tuple>

#include "clips/db/retry.h"
#include "clips/db/row.h"
#include "util/text.h"

namespace clips::highlights {
namespace {

using db::Connection;
using db::Row;
using db::Statement;

// Applies to each side separately and counts characters, so a side in a multi-byte script may take
// well over 200 bytes.
constexpr size_t kContextChars = 200;

// Columns are found by name, so their order in the SELECT is free, but a query using this reader
// must return all six names.
util::Result<Highlight> read_highlight(const Statement& st) {
    Row row(st);
    Highlight h;
    TRY_ASSIGN(h.id, row.req_int("id"));
    TRY_ASSIGN(h.clip_id, row.req_int("clip_id"));
    TRY_ASSIGN(h.text, row.req_text("text"));
    TRY_ASSIGN(h.start_offset, row.req_int("start_offset"));
    TRY_ASSIGN(h.end_offset, row.req_int("end_offset"));
    TRY_ASSIGN(h.created_at, row.req_int("created_at"));
    return h;
}

// Shared by the timeline and the context query, which therefore must both alias the clip columns
// as clip_title and clip_url. Further columns, such as the context's content, do no harm.
util::Result<HighlightWithSource> read_highlight_with_source(const Statement& st) {
    Row row(st);
    HighlightWithSource h;
    TRY_ASSIGN(h.id, row.req_int("id"));
    TRY_ASSIGN(h.clip_id, row.req_int("clip_id"));
    TRY_ASSIGN(h.text, row.req_text("text"));
    TRY_ASSIGN(h.created_at, row.req_int("created_at"));
    TRY_ASSIGN(h.clip_title, row.req_text("clip_title"));
    TRY_ASSIGN(h.clip_url, row.req_text("clip_url"));
    return h;
}

// The byte position `chars` characters after `from` (or the end), counting
// as util::char_count does: a byte that starts no sequence is one character.
size_t advance_chars(std::string_view s, size_t from, size_t chars) {
    size_t i = from;
    while (chars > 0 && i < s.size()) {
        size_t n = util::utf8_len(s, i);
        // In "aéb", two characters from 0 move i to 1 and then, over the two bytes of "é", to 3. A
        // length of 0 still advances one byte, so a stray byte uses up one character instead of
        // stalling the position.
        i += n ? n : 1;
        --chars;
    }
    return i;
}

}  // namespace

util::Result<Highlight> add_highlight_core(Connection& conn, int64_t clip_id, std::string_view text,
                                           int64_t start_offset, int64_t end_offset, int64_t now_secs) {
    TRY_STATUS(
        conn.execute("INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at)\n"
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     clip_id, text, start_offset, end_offset, now_secs));
    // The record is put together from the arguments, not read back. The row id belongs to the
    // connection's latest insert, so no other insert may come between the two lines.
    return Highlight{conn.last_insert_rowid(), clip_id, std::string(text), start_offset, end_offset, now_secs};
}

util::Result<DeletedHighlight> delete_highlight_core(Connection& conn, int64_t highlight_id) {
    // The clip id has to be read first, because it is gone with the row. An unknown highlight
    // fails here, before anything is deleted.
    TRY_ASSIGN(int64_t clip_id,
               conn.query_scalar<int64_t>("SELECT clip_id FROM highlights WHERE id = ?1", highlight_id));
    TRY_STATUS(conn.execute("DELETE FROM highlights WHERE id = ?1", highlight_id));
    // Counting after the delete leaves the removed highlight out, so 0 means it was the clip's
    // last one.
    TRY_ASSIGN(int64_t left, conn.query_scalar<int64_t>("SELECT COUNT(*) FROM highlights WHERE clip_id = ?1", clip_id));
    return DeletedHighlight{clip_id, left > 0};
}

util::Result<std::vector<Highlight>> query_highlights_for_clips(Connection& conn, std::span<const int64_t> clip_ids) {
    std::vector<Highlight> out;
    if (clip_ids.empty()) return out;
    std::vector<int64_t> ids(clip_ids.begin(), clip_ids.end());
    // {7, 3, 7} becomes {3, 7}. A repeated id that fell into two chunks would return its
    // highlights twice, and unsorted ids would break the order across chunks.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    // Chunks in ascending id order: the joined rows keep the order one
    // statement over all ids would give.
    for (size_t start = 0; start < ids.size(); start += kIdsPerStatement) {
        // 2000 ids are read as 900, 900 and 200; the statement is built anew for each chunk
        // because the last one may need fewer placeholders.
        const size_t n = std::min(kIdsPerStatement, ids.size() - start);
        std::string sql =
            "SELECT id, clip_id, text, start_offset, end_offset, created_at\nFROM highlights\nWHERE clip_id IN (";
        // Three ids give "?, ?, ?". Only placeholders enter the SQL text; the ids are bound below,
        // where positions count from 1.
        for (size_t i = 0; i < n; ++i) sql += i ? ", ?" : "?";
        sql += ")\nORDER BY clip_id ASC, start_offset ASC, id ASC";
        TRY_ASSIGN(Statement st, conn.prepare(sql));
        for (size_t i = 0; i < n; ++i) TRY_STATUS(st.bind(static_cast<int>(i + 1), ids[start + i]));
        for (;;) {
            TRY_ASSIGN(bool row, st.step());
            if (!row) break;
            TRY_ASSIGN(Highlight h, read_highlight(st));
            out.push_back(std::move(h));
        }
    }
    return out;
}

util::Result<std::vector<Highlight>> get_highlights_for_clips(const db::ClipsState& state,
                                                              std::span<const int64_t> clip_ids) {
    // The lambda borrows clip_ids, so the caller's ids must stay alive until this returns; each
    // attempt starts again with an empty result.
    return db::run_db_op_retry(state, "get_highlights_for_clips",
                               [&](Connection& conn) { return query_highlights_for_clips(conn, clip_ids); });
}

util::Result<std::vector<HighlightWithSource>> get_highlights_timeline_core(Connection& conn, int64_t limit,
                                                                            int64_t offset) {
    // The inner join supplies title and address, so a highlight is listed only together with an
    // existing clip row.
    TRY_ASSIGN(Statement st, conn.prepare("SELECT h.id, h.clip_id, h.text, h.created_at,\n"
                                          "c.title AS clip_title, c.url AS clip_url\n"
                                          "FROM highlights h\n"
                                          "JOIN clips c ON c.id = h.clip_id\n"
                                          "ORDER BY h.created_at DESC, h.id DESC\n"
                                          "LIMIT ?1 OFFSET ?2"));
    TRY_STATUS(st.bind_all(limit, offset));
    std::vector<HighlightWithSource> out;
    for (;;) {
        TRY_ASSIGN(bool row, st.step());
        if (!row) break;
        TRY_ASSIGN(HighlightWithSource h, read_highlight_with_source(st));
        out.push_back(std::move(h));
    }
    return out;
}

util::Result<int64_t> get_highlights_count_core(Connection& conn) {
    return conn.query_scalar<int64_t>("SELECT COUNT(*) FROM highlights");
}

util::Result<HighlightContext> get_highlight_context_core(Connection& conn, int64_t highlight_id) {
    TRY_ASSIGN(Statement st, conn.prepare("SELECT h.id, h.clip_id, h.text, h.created_at,\n"
                                          "c.title AS clip_title, c.url AS clip_url,\n"
                                          "c.content\n"
                                          "FROM highlights h\n"
                                          "JOIN clips c ON c.id = h.clip_id\n"
                                          "WHERE h.id = ?1"));
    TRY_STATUS(st.bind_all(highlight_id));
    TRY_ASSIGN(bool row, st.step());
    // Uses the connection's own text for a missing row, so callers see the same message as from a
    // failed single-value query.
    if (!row) return util::err(Connection::no_rows_text());
    HighlightContext ctx;
    TRY_ASSIGN(ctx.highlight, read_highlight_with_source(st));
    // Reads from the row the statement still stands on. NULL content is no error: both context
    // texts then stay empty.
    TRY_ASSIGN(std::optional<std::string> content, Row(st).opt_text("content"));
    if (content) std::tie(ctx.before_text, ctx.after_text) = extract_context(*content, ctx.highlight.text);
    return ctx;
}

std::string normalize_whitespace(std::string_view text) { return util::collapse_white_space(text); }

// Positions are found in the normalised article, so the returned pieces are normalised text as
// well, and a passage that spans a line break still matches.
std::pair<std::string, std::string> extract_context(std::string_view article, std::string_view passage) {
    const std::string n = normalize_whitespace(article);
    const std::string q = normalize_whitespace(passage);
    // A passage that is empty after normalising is found at 0, which gives no text before and up
    // to 200 characters after.
    const size_t at = n.find(q);
    if (at == std::string::npos) return {};
    const std::string_view text(n);
    const size_t before_chars = util::char_count(text.substr(0, at));
    // With 1000 characters before the passage, 800 are skipped and 200 kept; with 50, none are
    // skipped. The comparison comes first because the unsigned subtraction would wrap for fewer
    // than 200.
    const size_t before_start = advance_chars(text, 0, before_chars > kContextChars ? before_chars - kContextChars : 0);
    const size_t after_start = at + q.size();
    const size_t after_end = advance_chars(text, after_start, kContextChars);
    // The pieces are copied into strings because the views point into n, which ends with this
    // call.
    return {std::string(text.substr(before_start, at - before_start)),
            std::string(text.substr(after_start, after_end - after_start))};
}

}  // namespace clips::highlights
