/*
 * Keeps named library searches: it lists, creates, edits, reorders and deletes them, and deletes a
 * tag together with the searches that refer to it. Input is first brought to a canonical form, so
 * that two equal definitions have equal stored text and a plain SQL comparison finds the
 * duplicate. The core functions take a connection and report failures as short code texts. The
 * commands at the end decode the arguments, run one core function and turn its result into a reply
 * and, after a change, events.
 */
#include "clips/saved_searches.h"

#include <algorithm>
#include <array>
#include <set>

#include "clips/db/clips_state.h"
#include "clips/db/row.h"
#include "config/json_read.h"
#include "lib/commands.h"
#include "util/text.h"

namespace clips::saved_searches {
namespace {

using db::Connection;
using db::Row;
using db::Statement;
using nlohmann::json;
using nlohmann::ordered_json;
namespace rd = config::detail;

// Shared by the three selects whose rows go through map_saved_search. That mapper reads columns by
// name, so a column removed here must be removed there as well.
#define SAVED_SEARCH_COLUMNS "id, name, query, search_mode, search_targets_json, tag_id, created_at, updated_at, position"

constexpr const char* kReadOne = "SELECT " SAVED_SEARCH_COLUMNS " FROM library_saved_searches WHERE id = ?1";
constexpr const char* kList = "SELECT " SAVED_SEARCH_COLUMNS
                              "\nFROM library_saved_searches"
                              "\nORDER BY position ASC, id ASC";
// In SQL, NULL = NULL is not true, so both tag ids are folded to -1 to let two searches without a
// tag match. The last parameter names a row to leave out: NULL on create, the edited row's own id
// on update, which would otherwise clash with itself when saved unchanged.
constexpr const char* kFindDefinition = "SELECT " SAVED_SEARCH_COLUMNS
                                        "\nFROM library_saved_searches"
                                        "\nWHERE query = ?1"
                                        "\nAND search_mode = ?2"
                                        "\nAND search_targets_json = ?3"
                                        "\nAND COALESCE(tag_id, -1) = COALESCE(?4, -1)"
                                        "\nAND (?5 IS NULL OR id <> ?5)"
                                        "\nLIMIT 1";
// Parameter 6 fills two columns, so a new row starts with equal creation and update times; seven
// values serve eight columns.
constexpr const char* kInsert =
    "INSERT INTO library_saved_searches ("
    "\nname, query, search_mode, search_targets_json, tag_id, created_at, updated_at, position"
    "\n) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)";
// The creation time and the position are left out on purpose of the statement: an edited search
// keeps both.
constexpr const char* kUpdate = "UPDATE library_saved_searches"
                                "\nSET name = ?1,"
                                "\nquery = ?2,"
                                "\nsearch_mode = ?3,"
                                "\nsearch_targets_json = ?4,"
                                "\ntag_id = ?5,"
                                "\nupdated_at = ?6"
                                "\nWHERE id = ?7";
constexpr const char* kTagExists = "SELECT EXISTS(SELECT 1 FROM tags WHERE id = ?1)";
// Puts a new search ahead of the others. With positions 0, 1, 2 the result is -1, and the next one
// gets -2. In an empty table MIN gives NULL, NULL - 1 stays NULL, and COALESCE turns it into 0.
// Negative positions last until a reorder numbers the rows from 0 again.
constexpr const char* kNewPosition = "SELECT COALESCE(MIN(position) - 1, 0) FROM library_saved_searches";
constexpr const char* kDelete = "DELETE FROM library_saved_searches WHERE id = ?1";
constexpr const char* kAllIds = "SELECT id FROM library_saved_searches ORDER BY id";
constexpr const char* kWritePosition = "UPDATE library_saved_searches SET position = ?1 WHERE id = ?2";

constexpr const char* kTagName = "SELECT name FROM tags WHERE id = ?1";
constexpr const char* kTagUsage = "SELECT COUNT(*) FROM clip_tags WHERE tag_id = ?1";
// The fixed order makes the same rows give the same list on each read, which the comparison in
// delete_tag_with_saved_searches_core relies on.
constexpr const char* kDependants = "SELECT id, name, query, search_mode, search_targets_json"
                                    "\nFROM library_saved_searches"
                                    "\nWHERE tag_id = ?1"
                                    "\nORDER BY position ASC, id ASC";
constexpr const char* kDeleteDependants = "DELETE FROM library_saved_searches WHERE tag_id = ?1";
constexpr const char* kDeleteTag = "DELETE FROM tags WHERE id = ?1";

#undef SAVED_SEARCH_COLUMNS

// The replies carry only the code texts: any database failure becomes the
// storage code, its own text dropped.
template <class T>
util::Result<T> storage(util::Result<T> r) {
    // The error text is replaced whatever it was. A function that returns a code of its own, such
    // as kTagNotFound, must therefore be passed on without this wrapper, or the caller would see a
    // storage failure instead.
    if (!r.ok()) return util::err(kStorageError);
    return r;
}

// The canonical target words in stored order (after "all", which stands alone).
constexpr std::array<const char*, 4> kTargetOrder{"inbox", "starred", "archived", "highlighted"};

// Reads the stored column back. Passing false to the parser makes malformed text come back as a
// discarded value instead of an exception. The text must be an array of strings, but the words are
// not compared with the known targets here, and an empty array is accepted.
util::Result<std::vector<std::string>> parse_targets(const std::string& text) {
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return util::err(kStorageError);
    std::vector<std::string> out;
    for (const auto& e : parsed) {
        if (!e.is_string()) return util::err(kStorageError);
        out.push_back(e.get<std::string>());
    }
    return out;
}

util::Result<std::string> targets_to_json(const std::vector<std::string>& targets) {
    // The JSON library throws when it has to dump a string that is not valid UTF-8; the catch
    // turns that into a code, as callers expect a result and not an exception.
    try {
        return json(targets).dump();
    } catch (const json::exception&) {
        return util::err(kStorageError);
    }
}

// Runs a prepared statement to the end, mapping every row.
template <class T, class Map>
util::Result<std::vector<T>> read_all(Statement& st, Map map) {
    // The statement must already be bound. The first row that cannot be read ends the whole call
    // with an error, so a caller gets the complete list or none of it.
    std::vector<T> out;
    for (;;) {
        TRY_ASSIGN(bool row, storage(st.step()));
        if (!row) break;
        TRY_ASSIGN(T value, storage(map(st)));
        out.push_back(std::move(value));
    }
    return out;
}

// Separate from map_saved_search because kDependants does not select the tag id, the times or the
// position, which that mapper requires.
util::Result<SavedSearchTagDependency> map_dependency(const Statement& st) {
    Row row(st);
    SavedSearchTagDependency d;
    TRY_ASSIGN(std::string targets, row.req_text("search_targets_json"));
    TRY_ASSIGN(d.search_targets, parse_targets(targets));
    TRY_ASSIGN(d.id, row.req_int("id"));
    TRY_ASSIGN(d.name, row.req_text("name"));
    TRY_ASSIGN(d.query, row.req_text("query"));
    TRY_ASSIGN(d.search_mode, row.req_text("search_mode"));
    return d;
}

// The definition in canonical form, shared by create and update after their
// name checks.
struct Definition {
    std::string query;
    std::string mode;
    // Compact JSON text in the order of kTargetOrder, for example ["inbox","starred"].
    // kFindDefinition compares it as text, so a different order or spacing would count as another
    // definition.
    std::string targets_json;
    // Empty for a search that is not tied to a tag; stored as NULL.
    std::optional<int64_t> tag_id;
};

// The query is taken as it comes, so callers trim it first. The order of the checks decides which
// code is reported when several parts are wrong: mode, then targets, then tag. The tag comes last
// because it is the one check that needs the database.
util::Result<Definition> canonical_definition(Connection& conn, std::string query, std::string_view mode,
                                              const std::vector<std::string>& targets,
                                              std::optional<int64_t> tag_id) {
    Definition d{std::move(query), "", "", tag_id};
    TRY_ASSIGN(d.mode, validate_mode(mode));
    TRY_ASSIGN(std::vector<std::string> canonical, canonicalize_search_targets(targets));
    TRY_ASSIGN(d.targets_json, targets_to_json(canonical));
    TRY_STATUS(ensure_tag_exists(conn, tag_id));
    return d;
}

// Reports bad input by throwing a decode error, unlike the core functions, which return results.
// The key is the name of the enclosing list, so the message does not tell which element was wrong.
SavedSearchTagDependency read_dependency(const std::string& key, const json& v) {
    if (!v.is_object())
        throw rd::DecodeError("invalid type for `" + key + "`: " + rd::kind_name(v) +
                              ", expected struct SavedSearchTagDependency");
    SavedSearchTagDependency d;
    d.id = rd::required(v, "id", rd::read_i64);
    d.name = rd::required(v, "name", rd::read_text);
    d.query = rd::required(v, "query", rd::read_text);
    d.search_mode = rd::required(v, "searchMode", rd::read_text);
    d.search_targets = rd::required(v, "searchTargets", rd::read_texts);
    return d;
}

std::vector<SavedSearchTagDependency> read_dependencies(const std::string& key, const json& v) {
    // Needed before the loop: iterating over a JSON object would walk its values without
    // complaint.
    if (!v.is_array()) rd::type_mismatch(key, v, "a sequence");
    std::vector<SavedSearchTagDependency> out;
    for (const auto& e : v) out.push_back(read_dependency(key, e));
    return out;
}

}  // namespace

// The tag id is present in the reply even without a tag, as null, so a reader can tell "no tag"
// from a missing field. The ordered type keeps the keys as written here.
ordered_json to_json(const LibrarySavedSearch& s) {
    return ordered_json{{"id", s.id},
                        {"name", s.name},
                        {"query", s.query},
                        {"searchMode", s.search_mode},
                        {"searchTargets", s.search_targets},
                        {"tagId", s.tag_id ? ordered_json(*s.tag_id) : ordered_json(nullptr)},
                        {"createdAt", s.created_at},
                        {"updatedAt", s.updated_at},
                        {"position", s.position}};
}

ordered_json to_json(const CreateLibrarySavedSearchResult& r) {
    return ordered_json{{"savedSearch", to_json(r.saved_search)}, {"created", r.created}};
}

// The keys must match those read by from_json and read_dependency below and above: the front end
// receives this object and sends it back as the impact it expects when it confirms the deletion.
ordered_json to_json(const TagDeleteImpact& i) {
    ordered_json deps = ordered_json::array();
    for (const auto& d : i.dependent_saved_searches)
        deps.push_back(ordered_json{{"id", d.id},
                                    {"name", d.name},
                                    {"query", d.query},
                                    {"searchMode", d.search_mode},
                                    {"searchTargets", d.search_targets}});
    return ordered_json{
        {"tagName", i.tag_name}, {"clipUsageCount", i.clip_usage_count}, {"dependentSavedSearches", std::move(deps)}};
}

// Both outcomes are successful replies, told apart by the status. Only a changed impact carries
// data, namely the current state to show before asking again.
ordered_json to_json(const DeleteTagWithSavedSearchesResult& r) {
    if (const auto* changed = std::get_if<ImpactChanged>(&r))
        return ordered_json{{"status", "impact_changed"}, {"impact", to_json(changed->impact)}};
    return ordered_json{{"status", "deleted"}};
}

void from_json(const json& j, CreateLibrarySavedSearchInput& in) {
    rd::read_record(j, "CreateLibrarySavedSearchInput", [&] {
        // The name may be left out here, but not on update; create_saved_search then uses the
        // query as the name.
        in.name = rd::optional(j, "name", rd::read_text);
        in.query = rd::required(j, "query", rd::read_text);
        in.search_mode = rd::required(j, "searchMode", rd::read_text);
        in.search_targets = rd::required(j, "searchTargets", rd::read_texts);
        in.tag_id = rd::optional(j, "tagId", rd::read_i64);
    });
}

void from_json(const json& j, UpdateLibrarySavedSearchInput& in) {
    rd::read_record(j, "UpdateLibrarySavedSearchInput", [&] {
        in.name = rd::required(j, "name", rd::read_text);
        in.query = rd::required(j, "query", rd::read_text);
        in.search_mode = rd::required(j, "searchMode", rd::read_text);
        in.search_targets = rd::required(j, "searchTargets", rd::read_texts);
        // An update replaces the whole definition. When this is empty the row's tag becomes NULL;
        // the former tag is not kept.
        in.tag_id = rd::optional(j, "tagId", rd::read_i64);
    });
}

void from_json(const json& j, TagDeleteImpact& impact) {
    rd::read_record(j, "TagDeleteImpact", [&] {
        impact.tag_name = rd::required(j, "tagName", rd::read_text);
        impact.clip_usage_count = rd::required(j, "clipUsageCount", rd::read_i64);
        impact.dependent_saved_searches = rd::required(j, "dependentSavedSearches", read_dependencies);
    });
}

// The caller supplies the code, so one check serves both names and queries. Text of nothing but
// white space counts as missing. Case and inner spaces stay: "  Rust Async " becomes "Rust Async".
// The result is a copy, so it does not depend on the lifetime of the view.
util::Result<std::string> require_trimmed(std::string_view text, const char* code) {
    std::string_view trimmed = util::trim_white_space(text);
    if (trimmed.empty()) return util::err(code);
    return std::string(trimmed);
}

// Returns the form to be stored, not merely a verdict: " Hybrid " becomes "hybrid". Storing the
// given spelling would let the same definition be saved twice.
util::Result<std::string> validate_mode(std::string_view mode) {
    std::string lowered = util::ascii_lower(util::trim_white_space(mode));
    if (lowered == "keyword" || lowered == "semantic" || lowered == "hybrid") return lowered;
    return util::err(kInvalidMode);
}

// Blank entries are skipped, duplicates collapse and "read_later" is accepted as another word for
// "inbox". For example "Starred", "read_later", "" and "starred" give "inbox", "starred".
util::Result<std::vector<std::string>> canonicalize_search_targets(const std::vector<std::string>& targets) {
    bool all = false;
    std::set<std::string> members;
    for (const auto& given : targets) {
        std::string t = util::ascii_lower(util::trim_white_space(given));
        if (t.empty()) continue;
        if (t == "read_later") t = "inbox";
        if (t == "all") {
            all = true;
        } else if (std::find(kTargetOrder.begin(), kTargetOrder.end(), t) != kTargetOrder.end()) {
            members.insert(std::move(t));
        } else {
            return util::err(kInvalidTarget);
        }
    }
    // Tested after the loop, so an unknown word is refused even next to "all". Otherwise "all"
    // absorbs the rest: "all" with "starred" is stored as "all" alone.
    if (all) return std::vector<std::string>{"all"};
    // Reached with an empty list or one of blank entries only; a search without targets is refused
    // rather than widened to "all".
    if (members.empty()) return util::err(kTargetsRequired);
    std::vector<std::string> out;
    // The set iterates alphabetically, with "archived" first, so the output order has to come from
    // kTargetOrder.
    for (const char* t : kTargetOrder)
        if (members.count(t)) out.emplace_back(t);
    return out;
}

// Maps the row the statement stands on, so the caller must have stepped to one. Errors of the
// column reads come out in their own words; callers wrap the call in storage().
util::Result<LibrarySavedSearch> map_saved_search(const Statement& st) {
    Row row(st);
    LibrarySavedSearch s;
    TRY_ASSIGN(std::string targets, row.req_text("search_targets_json"));
    TRY_ASSIGN(s.search_targets, parse_targets(targets));
    TRY_ASSIGN(s.id, row.req_int("id"));
    TRY_ASSIGN(s.name, row.req_text("name"));
    TRY_ASSIGN(s.query, row.req_text("query"));
    TRY_ASSIGN(s.search_mode, row.req_text("search_mode"));
    TRY_ASSIGN(s.tag_id, row.opt_int("tag_id"));
    TRY_ASSIGN(s.created_at, row.req_int("created_at"));
    TRY_ASSIGN(s.updated_at, row.req_int("updated_at"));
    TRY_ASSIGN(s.position, row.req_int("position"));
    return s;
}

// Having no tag is valid and needs no query. An id without a row gets its own code, kept apart
// from a failed query.
util::Status ensure_tag_exists(Connection& conn, std::optional<int64_t> tag_id) {
    if (!tag_id) return {};
    TRY_ASSIGN(bool exists, storage(conn.query_scalar<bool>(kTagExists, *tag_id)));
    if (!exists) return util::err(kTagNotFound);
    return {};
}

// Expects the canonical values held by Definition: a raw mode such as "Keyword" would match
// nothing and hide a duplicate. An empty optional means no match, which is not an error.
util::Result<std::optional<LibrarySavedSearch>> find_definition(Connection& conn, const std::string& query,
                                                                const std::string& mode,
                                                                const std::string& targets_json,
                                                                std::optional<int64_t> tag_id,
                                                                std::optional<int64_t> exclude_id) {
    TRY_ASSIGN(Statement st, storage(conn.prepare(kFindDefinition)));
    TRY_STATUS(storage(st.bind_all(query, mode, targets_json, tag_id, exclude_id)));
    TRY_ASSIGN(bool row, storage(st.step()));
    if (!row) return std::optional<LibrarySavedSearch>();
    TRY_ASSIGN(LibrarySavedSearch found, storage(map_saved_search(st)));
    return std::optional<LibrarySavedSearch>(std::move(found));
}

util::Result<std::vector<LibrarySavedSearch>> list_saved_searches(Connection& conn) {
    TRY_ASSIGN(Statement st, storage(conn.prepare(kList)));
    return read_all<LibrarySavedSearch>(st, map_saved_search);
}

// Also serves create and update as their read-back, so their replies show the row as stored and
// not as it was sent.
util::Result<LibrarySavedSearch> get_saved_search(Connection& conn, int64_t id) {
    TRY_ASSIGN(Statement st, storage(conn.prepare(kReadOne)));
    TRY_STATUS(storage(st.bind_all(id)));
    TRY_ASSIGN(bool row, storage(st.step()));
    if (!row) return util::err(kNotFound);
    return storage(map_saved_search(st));
}

util::Result<CreateLibrarySavedSearchResult> create_saved_search(Connection& conn,
                                                                 const CreateLibrarySavedSearchInput& input,
                                                                 int64_t now_secs) {
    TRY_ASSIGN(std::string query, require_trimmed(input.query, kQueryRequired));
    // Copied here because the query is moved into the definition further down.
    std::string name = query;
    // A name that is given but blank is an error; the query replaces a name only when none was
    // given.
    if (input.name) {
        TRY_ASSIGN(name, require_trimmed(*input.name, kNameRequired));
    }
    TRY_ASSIGN(Definition d, canonical_definition(conn, std::move(query), input.search_mode, input.search_targets,
                                                  input.tag_id));
    TRY_ASSIGN(std::optional<LibrarySavedSearch> existing,
               find_definition(conn, d.query, d.mode, d.targets_json, d.tag_id, std::nullopt));
    // A duplicate is not an error on create. The stored search comes back with the flag false, the
    // name just given is dropped, and neither its position nor its times change.
    if (existing) return CreateLibrarySavedSearchResult{std::move(*existing), false};
    TRY_ASSIGN(int64_t position, storage(conn.query_scalar<int64_t>(kNewPosition)));
    TRY_STATUS(storage(conn.execute(kInsert, name, d.query, d.mode, d.targets_json, d.tag_id, now_secs, position)));
    // Must directly follow the insert: another insert on this connection would replace the row id
    // it reports.
    TRY_ASSIGN(LibrarySavedSearch created, get_saved_search(conn, conn.last_insert_rowid()));
    return CreateLibrarySavedSearchResult{std::move(created), true};
}

util::Result<LibrarySavedSearch> update_saved_search(Connection& conn, int64_t id,
                                                     const UpdateLibrarySavedSearchInput& input, int64_t now_secs) {
    TRY_ASSIGN(std::string name, require_trimmed(input.name, kNameRequired));
    TRY_ASSIGN(std::string query, require_trimmed(input.query, kQueryRequired));
    TRY_ASSIGN(Definition d, canonical_definition(conn, std::move(query), input.search_mode, input.search_targets,
                                                  input.tag_id));
    TRY_ASSIGN(std::optional<LibrarySavedSearch> other,
               find_definition(conn, d.query, d.mode, d.targets_json, d.tag_id, id));
    // Unlike create, an update refuses a definition that another row holds, since going on would
    // leave two rows with the same one.
    if (other) return util::err(kDefinitionExists);
    TRY_ASSIGN(int64_t changed,
               storage(conn.execute(kUpdate, name, d.query, d.mode, d.targets_json, d.tag_id, now_secs, id)));
    // An unknown id is noticed here, after the other checks, so together with a bad mode it is the
    // mode that gets reported. SQLite counts a matched row as changed even if its values stay the
    // same, so 0 means that no row has this id.
    if (changed == 0) return util::err(kNotFound);
    return get_saved_search(conn, id);
}

// The remaining positions are not renumbered. A gap does no harm, because listing depends on their
// order and not on their values.
util::Status delete_saved_search(Connection& conn, int64_t id) {
    TRY_ASSIGN(int64_t deleted, storage(conn.execute(kDelete, id)));
    if (deleted == 0) return util::err(kNotFound);
    return {};
}

util::Status reorder_saved_searches(Connection& conn, const std::vector<int64_t>& ordered_ids) {
    TRY_ASSIGN(std::vector<int64_t> stored,
               storage(conn.query_all(kAllIds, [](const Statement& st) { return st.column_int64(0); })));
    // Sorting happens on a copy, because the given order is still needed for writing. With 1, 2, 3
    // stored, the request 3, 1, 2 passes, while 3, 1 and 3, 1, 1 and 3, 1, 9 are refused. An empty
    // request passes when nothing is stored.
    std::vector<int64_t> requested = ordered_ids;
    std::sort(requested.begin(), requested.end());
    std::sort(stored.begin(), stored.end());
    const bool repeats = std::adjacent_find(requested.begin(), requested.end()) != requested.end();
    if (requested.size() != stored.size() || requested != stored || repeats) return util::err(kOrderInvalid);

    TRY_ASSIGN(db::Transaction tx, storage(db::Transaction::begin(conn)));
    // The index in the request becomes the position: 3, 1, 2 gives search 3 position 0, search 1
    // position 1 and search 2 position 2.
    for (size_t i = 0; i < ordered_ids.size(); ++i) {
        TRY_ASSIGN(int64_t changed,
                   storage(conn.execute(kWritePosition, static_cast<int64_t>(i), ordered_ids[i])));
        // Leaves before the commit, so the positions written so far are rolled back and the former
        // order stays.
        if (changed != 1) return util::err(kOrderInvalid);
    }
    return storage(tx.commit());
}

// Collects what a deletion would affect, without changing anything. It consists of several reads
// that must see one state, so the caller holds the lock, or as in the deletion below, a
// transaction too.
util::Result<TagDeleteImpact> get_tag_delete_impact(Connection& conn, int64_t tag_id) {
    TagDeleteImpact impact;
    TRY_ASSIGN(std::optional<std::string> name,
               storage(conn.query_row(kTagName, [](const Statement& st) { return st.column_text(0); }, tag_id)));
    // No row means that the tag is gone or never existed; a failed query has already left with the
    // storage code.
    if (!name) return util::err(kTagNotFound);
    impact.tag_name = std::move(*name);
    TRY_ASSIGN(impact.clip_usage_count, storage(conn.query_scalar<int64_t>(kTagUsage, tag_id)));
    TRY_ASSIGN(Statement st, storage(conn.prepare(kDependants)));
    TRY_STATUS(storage(st.bind_all(tag_id)));
    TRY_ASSIGN(impact.dependent_saved_searches, read_all<SavedSearchTagDependency>(st, map_dependency));
    return impact;
}

util::Result<DeleteTagWithSavedSearchesResult> delete_tag_with_saved_searches_core(Connection& conn, int64_t tag_id,
                                                                                   const TagDeleteImpact& expected) {
    // Every return before the commit leaves through the transaction's
    // rollback, so a refused or failed deletion changes nothing.
    TRY_ASSIGN(db::Transaction tx, storage(db::Transaction::begin(conn)));
    TRY_ASSIGN(TagDeleteImpact current, get_tag_delete_impact(conn, tag_id));
    // Compares the state read inside the transaction with the one the user agreed to. If 3 clips
    // were expected and a fourth got the tag meanwhile, nothing is deleted and the fresh impact is
    // returned. It travels as a value and not as an error, because an error has room for a code
    // text only.
    if (!(current == expected)) return DeleteTagWithSavedSearchesResult{ImpactChanged{std::move(current)}};
    // The saved searches go first: their reference restricts the tag's deletion.
    TRY_STATUS(storage(conn.execute(kDeleteDependants, tag_id)));
    TRY_ASSIGN(int64_t deleted, storage(conn.execute(kDeleteTag, tag_id)));
    if (deleted == 0) return util::err(kTagNotFound);
    TRY_STATUS(storage(tx.commit()));
    return DeleteTagWithSavedSearchesResult{TagDeleted{}};
}

}  // namespace clips::saved_searches

// The seven commands. Each holds the connection's lock directly (no retry)
// for its whole operation, validation and read-back included, so a check
// and the write that follows it see the same state; events go out only
// after the lock is released, since core listeners run on the emitting
// thread and one that reads the database would wait for this lock.
namespace clips {
namespace {

using db::ClipsState;
using lib::Reply;
namespace ss = saved_searches;

// Sent with a null payload: it says that the list changed but not how, so a listener has to read
// the list again to know.
constexpr const char* kChanged = "library-saved-searches-changed";

// The result is returned by value and is complete before the guard goes. Locals are destroyed in
// reverse order, so the lock is released before the state handle it came from. The operation must
// not take the same lock again.
template <class Op>
auto locked(lib::Invocation& inv, Op op) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    return op(*db);
}

Reply get_library_saved_searches(lib::Invocation& inv) {
    return lib::from_records(locked(inv, [](db::Connection& c) { return ss::list_saved_searches(c); }));
}

Reply create_library_saved_search(lib::Invocation& inv) {
    // Decoded before the lock is taken, so malformed input does not hold up other users of the
    // connection.
    const auto input = inv.record<ss::CreateLibrarySavedSearchInput>("input");
    // The clock is read inside the operation, once the lock is held, so time spent waiting for it
    // does not make the stamp older than the write.
    auto created = locked(
        inv, [&](db::Connection& c) { return ss::create_saved_search(c, input, db::now_unix_secs()); });
    if (!created.ok()) return lib::err_reply(created.error());
    // When an equal search already existed nothing was written, so listeners need no event.
    if (created->created) inv.app().emit_quietly(kChanged, nullptr);
    return lib::ok_ordered(ss::to_json(*created));
}

Reply update_library_saved_search(lib::Invocation& inv) {
    const int64_t id = inv.get<int64_t>("id");
    const auto input = inv.record<ss::UpdateLibrarySavedSearchInput>("input");
    auto updated = locked(
        inv, [&](db::Connection& c) { return ss::update_saved_search(c, id, input, db::now_unix_secs()); });
    if (!updated.ok()) return lib::err_reply(updated.error());
    // Sent after each successful update, even if the new values equal the old ones: the update
    // time has been written anyway.
    inv.app().emit_quietly(kChanged, nullptr);
    return lib::ok_ordered(ss::to_json(*updated));
}

Reply delete_library_saved_search(lib::Invocation& inv) {
    const int64_t id = inv.get<int64_t>("id");
    util::Status deleted = locked(inv, [&](db::Connection& c) { return ss::delete_saved_search(c, id); });
    if (!deleted.ok()) return lib::err_reply(deleted.error());
    inv.app().emit_quietly(kChanged, nullptr);
    return lib::ok_reply();
}

Reply reorder_library_saved_searches(lib::Invocation& inv) {
    const auto ids = inv.get<std::vector<int64_t>>("orderedIds");
    util::Status reordered = locked(inv, [&](db::Connection& c) { return ss::reorder_saved_searches(c, ids); });
    if (!reordered.ok()) return lib::err_reply(reordered.error());
    inv.app().emit_quietly(kChanged, nullptr);
    return lib::ok_reply();
}

Reply get_tag_delete_impact_for_saved_searches(lib::Invocation& inv) {
    const int64_t tag_id = inv.get<int64_t>("tagId");
    auto impact = locked(inv, [&](db::Connection& c) { return ss::get_tag_delete_impact(c, tag_id); });
    if (!impact.ok()) return lib::err_reply(impact.error());
    return lib::ok_ordered(ss::to_json(*impact));
}

Reply delete_tag_with_saved_searches(lib::Invocation& inv) {
    const int64_t tag_id = inv.get<int64_t>("tagId");
    // The impact that the front end got from get_tag_delete_impact_for_saved_searches, sent back
    // as proof of what was shown. It is compared and not used to choose what is deleted.
    const auto expected = inv.record<ss::TagDeleteImpact>("expectedImpact");
    auto result = locked(
        inv, [&](db::Connection& c) { return ss::delete_tag_with_saved_searches_core(c, tag_id, expected); });
    if (!result.ok()) return lib::err_reply(result.error());
    // A changed impact is a success without a deletion, so it must not announce one.
    if (std::holds_alternative<ss::TagDeleted>(*result)) {
        inv.app().emit_quietly("tag-deleted", nlohmann::json(tag_id));
        // Sent even when no saved search referred to the tag; listeners then reread an unchanged
        // list.
        inv.app().emit_quietly(kChanged, nullptr);
    }
    return lib::ok_ordered(ss::to_json(*result));
}

}  // namespace

// The strings are the names under which the commands are reached, so renaming a function here
// leaves callers alone while changing a string does not.
FARROWLUNE_COMMANDS(register_saved_search_commands) {
    table.attach_blocking("get_library_saved_searches", get_library_saved_searches);
    table.attach_blocking("create_library_saved_search", create_library_saved_search);
    table.attach_blocking("update_library_saved_search", update_library_saved_search);
    table.attach_blocking("delete_library_saved_search", delete_library_saved_search);
    table.attach_blocking("reorder_library_saved_searches", reorder_library_saved_searches);
    table.attach_blocking("get_tag_delete_impact_for_saved_searches", get_tag_delete_impact_for_saved_searches);
    table.attach_blocking("delete_tag_with_saved_searches", delete_tag_with_saved_searches);
}

}  // namespace clips
