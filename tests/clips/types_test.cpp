// The clip record as replies carry it, mapped from real library rows: the
// exact bytes of the plain form, the 32-bit score text, the mapping failures
// that must fail a row instead of guessing, the flattened form, and the
// vault path check.
#include "clips/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clip_fixture.h"
#include "clips/helpers.h"

namespace {

using clip_test::Library;
using clips::db::Statement;

// Returns a failure of prepare, step or mapping as the same kind of error, so a test can compare
// the message without caring which stage refused the row. A query that matches nothing gives "no
// row". The lock is declared before the statement and so is destroyed after it, which keeps the
// connection held while the statement is in use.
util::Result<clips::Clip> map_one(Library& lib, const std::string& sql) {
    auto db = lib.state.lock();
    auto st = db->prepare(sql);
    if (!st.ok()) return util::err(st.error());
    auto row = st->step();
    if (!row.ok()) return util::err(row.error());
    if (!*row) return util::err("no row");
    // The mapper reads the row the statement stands on, so it has to run after the step and before
    // the statement goes away.
    return clips::helpers::row_to_clip(*st);
}

TEST(ClipRecord, ARowWithEveryOptionalColumnNullHasAllTwentyKeys) {
    Library lib;
    lib.insert_clip(1, "https://a.example/1");
    auto clip = map_one(lib, "SELECT * FROM clips_view WHERE id = 1");
    ASSERT_TRUE(clip.ok()) << clip.error();
    // Comparing the whole text fixes the key order and also shows that an empty column is written
    // as null instead of being dropped. Title and both times come from the fixture, since only id
    // and url are given here.
    EXPECT_EQ(clips::types::to_json(*clip).dump(),
              R"({"id":1,"url":"https://a.example/1","title":"Clip 1","createdAt":100,"updatedAt":100,)"
              R"("ogImage":null,"summary":null,"publishedAt":null,"mediaUrl":null,"mediaType":null,)"
              R"("starredAt":null,"readLaterAt":null,"archivedAt":null,"hasHighlight":false,"hasChat":false,)"
              R"("interestScore":null,"oembedUrl":null,"readingParagraphIndex":null,"readingMaxIndex":null,)"
              R"("totalParagraphs":null})");
}

// The numbers differ from column to column (7, 8, 9, 10, 3, 4, 12), so two columns swapped in the
// mapping would change the text.
TEST(ClipRecord, EveryColumnFilledAndTheDerivedFlags) {
    Library lib;
    // The two extra strings are spliced into the column list and the value list, so each starts
    // with a comma and both must hold the same 14 entries in the same order. The last one,
    // content, is stored but has no key in the record.
    lib.insert_clip(2, "https://a.example/2",
                    ", og_image, summary, published_at, media_url, media_type, starred_at, read_later_at, "
                    "archived_at, interest_score, oembed_url, reading_paragraph_index, reading_max_index, "
                    "total_paragraphs, content",
                    ", 'https://a.example/i.png', 'Sum', 7, 'https://a.example/a.mp3', 'audio/mpeg', 8, 9, 10, 72.5, "
                    "'https://a.example/oembed', 3, 4, 12, 'the body'");
    // One highlight and one chat message for clip 2 are enough to turn both flags true; the clip
    // row itself is not touched.
    lib.exec("INSERT INTO highlights (clip_id, text, start_offset, end_offset, created_at) VALUES (2, 'x', 0, 1, 1);"
             "INSERT INTO article_chats (clip_id, role, content, created_at) VALUES (2, 'user', 'hi', 1)");
    auto clip = map_one(lib, "SELECT * FROM clips_view WHERE id = 2");
    ASSERT_TRUE(clip.ok()) << clip.error();
    EXPECT_EQ(clips::types::to_json(*clip).dump(),
              R"({"id":2,"url":"https://a.example/2","title":"Clip 2","createdAt":100,"updatedAt":100,)"
              R"("ogImage":"https://a.example/i.png","summary":"Sum","publishedAt":7,)"
              R"("mediaUrl":"https://a.example/a.mp3","mediaType":"audio/mpeg","starredAt":8,"readLaterAt":9,)"
              R"("archivedAt":10,"hasHighlight":true,"hasChat":true,"interestScore":72.5,)"
              R"("oembedUrl":"https://a.example/oembed","readingParagraphIndex":3,"readingMaxIndex":4,)"
              R"("totalParagraphs":12})");
}

// The score has to be printed from the 32-bit value. Widened to a double first, a stored 0.1 would
// come out as 0.10000000149011612.
TEST(ClipRecord, ScoreIsTheShortestTextOfItsFloat) {
    Library lib;
    struct Case {
        const char* stored;  // SQL literal
        const char* text;
    } cases[] = {
        {"72.5", "72.5"},
        {"72.123456789", "72.12346"},  // not exact in 32 bits: the float's own shortest text
        {"0.1", "0.1"},
        {"80", "80.0"},  // an integer narrowed like a real, written as a float
        {"NULL", "null"},
    };
    int64_t id = 10;
    for (const auto& c : cases) {
        ++id;
        // The literal goes into the SQL unquoted, so 80 is written as an integer and NULL as a
        // real null, not as text.
        lib.insert_clip(id, "https://a.example/s" + std::to_string(id), ", interest_score", std::string(", ") + c.stored);
        auto clip = map_one(lib, "SELECT * FROM clips_view WHERE id = " + std::to_string(id));
        ASSERT_TRUE(clip.ok()) << clip.error();
        EXPECT_EQ(clips::types::to_json(*clip)["interestScore"].dump(), c.text) << c.stored;
    }
    // Scores that JSON cannot carry are null, never a number or an error.
    clips::Clip clip;
    // These values are set on the record directly, so this part checks the writer alone, without a
    // trip through the library.
    for (float v : {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        clip.interest_score = v;
        EXPECT_EQ(clips::types::to_json(clip)["interestScore"].dump(), "null");
    }
}

// Each case spoils one column and leaves the other nineteen intact, so the error can only come
// from that column. NULL in a required column and a value of the wrong type give different
// messages, and only the second carries an index.
TEST(ClipRecord, RowsThatDoNotFitTheRecordFailInsteadOfGuessing) {
    Library lib;
    lib.insert_clip(1, "https://a.example/1");
    // The order here decides the index in the expected errors, counted from 0: created_at is 3,
    // interest_score is 15 and reading_max_index is 18. Moving a name means changing those texts
    // too.
    const std::string columns[] = {"id", "url", "title", "created_at", "updated_at", "og_image", "summary",
                                   "published_at", "media_url", "media_type", "starred_at", "read_later_at",
                                   "archived_at", "has_highlight", "has_chat", "interest_score", "oembed_url",
                                   "reading_paragraph_index", "reading_max_index", "total_paragraphs"};
    struct Case {
        const char* column;
        const char* replacement;  // nullptr: the column is left out
        const char* error;
    } cases[] = {
        {"created_at", "1.5", "Invalid column type at index: 3, name: created_at"},
        {"reading_max_index", "2.0", "Invalid column type at index: 18, name: reading_max_index"},
        {"media_url", nullptr, "Invalid column name: media_url"},
        {"has_highlight", "NULL", "Invalid column type Null, name: has_highlight"},
        {"title", "NULL", "Invalid column type Null, name: title"},
        {"url", "42", "Invalid column type at index: 1, name: url"},
        {"interest_score", "'80'", "Invalid column type at index: 15, name: interest_score"},
    };
    for (const auto& c : cases) {
        std::string select;
        for (const auto& col : columns) {
            std::string expr = col;
            if (col == c.column) {
                // Leaving a column out shifts the index of those after it, which does not matter
                // here because the expected message gives only the name.
                if (!c.replacement) continue;
                // The alias keeps the column's name on the replaced value, so the mapper still
                // finds it and fails on the type, not on a missing name. For created_at the select
                // holds "1.5 AS created_at".
                expr = std::string(c.replacement) + " AS " + col;
            }
            select += (select.empty() ? "" : ", ") + expr;
        }
        auto clip = map_one(lib, "SELECT " + select + " FROM clips_view WHERE id = 1");
        ASSERT_FALSE(clip.ok()) << c.column;
        EXPECT_EQ(clip.error(), c.error);
    }
}

// The writer adds its keys to an object the caller owns, and the caller then appends its own. The
// ordered object keeps insertion order, so the positions checked below are the positions in the
// reply.
TEST(ClipRecord, FlattenedFormPutsTheTwentyKeysInPlaceOfTheMember) {
    clips::Clip clip;
    clip.id = 4;
    clip.url = "https://a.example/4";
    clip.title = "Four";
    clip.has_highlight = false;
    clip.has_chat = true;
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    clips::types::write_clip_fields(record, clip);
    record["lastAccessedAt"] = 9;
    record["similarityScore"] = nullptr;
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    // Twenty clip keys plus the two added here. The comparison at the end leans on this count,
    // because record[key] adds a null for an absent key and would then equal a null in the plain
    // form.
    ASSERT_EQ(keys.size(), 22u);
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(keys[19], "totalParagraphs");
    EXPECT_EQ(keys[20], "lastAccessedAt");
    // The fields sit at the top level, not in a nested object.
    EXPECT_FALSE(record.contains("clip"));
    nlohmann::ordered_json plain = clips::types::to_json(clip);
    for (const auto& [key, value] : plain.items()) EXPECT_EQ(record[key], value) << key;
}

TEST(ValidateFilePath, Cases) {
    testing_support::TempDir dir;
    // Only a and a/b are created. That makes a an existing parent for a/not-yet, while missing
    // stays absent for the last case.
    std::filesystem::create_directories(dir.path() / "a/b");
    const std::string base = dir.path().string();
    const std::string traversal = "Invalid path: traversal detected (..) is not allowed";
    // An accepted path needs an existing parent, not an existing target, and a bare name such as
    // Vault passes too. When the parent is absent, the message names the parent and not the whole
    // path.
    struct Case {
        std::string path;
        std::string error;  // empty: accepted
    } cases[] = {
        {"", ""},
        {"Vault", ""},
        {"/", ""},
        {"./Vault", ""},
        {base + "/a/not-yet", ""},  // the path itself need not exist
        {base + "/a/b", ""},
        {"../Vault", traversal},
        {base + "/a/../a/b", traversal},  // even though the folders exist
        {base + "/missing/Vault", "Directory does not exist: " + base + "/missing"},
    };
    for (const auto& c : cases) {
        auto r = clips::helpers::validate_file_path(c.path);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.path << ": " << r.error();
        } else {
            ASSERT_FALSE(r.ok()) << c.path;
            EXPECT_EQ(r.error(), c.error) << c.path;
        }
    }
}

}  // namespace
