#pragma once
// Saved searches of the library (named, ordered search definitions in
// `library_saved_searches`) and the confirmed deletion of a tag together
// with the saved searches that name it. Every function taking a Connection
// runs while its caller holds the connection's lock and never suspends; none
// emits events (the commands do that after releasing the lock). Failures are
// the fixed code texts below; the database's own error text is dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "clips/db/connection.h"
#include "util/result.h"

namespace clips::saved_searches {

inline constexpr const char* kQueryRequired = "SAVED_SEARCH_QUERY_REQUIRED";
inline constexpr const char* kNameRequired = "SAVED_SEARCH_NAME_REQUIRED";
inline constexpr const char* kInvalidMode = "INVALID_SAVED_SEARCH_MODE";
inline constexpr const char* kInvalidTarget = "INVALID_SAVED_SEARCH_TARGET";
inline constexpr const char* kTargetsRequired = "SAVED_SEARCH_TARGETS_REQUIRED";
inline constexpr const char* kTagNotFound = "TAG_NOT_FOUND";
inline constexpr const char* kDefinitionExists = "SAVED_SEARCH_DEFINITION_EXISTS";
inline constexpr const char* kNotFound = "SAVED_SEARCH_NOT_FOUND";
inline constexpr const char* kOrderInvalid = "SAVED_SEARCH_ORDER_INVALID";
inline constexpr const char* kStorageError = "SAVED_SEARCH_STORAGE_ERROR";

// One stored saved search. The targets are the canonical list as stored.
struct LibrarySavedSearch {
    int64_t id = 0;
    std::string name;
    std::string query;
    std::string search_mode;
    std::vector<std::string> search_targets;
    std::optional<int64_t> tag_id;
    int64_t created_at = 0;
    int64_t updated_at = 0;
    int64_t position = 0;
};
nlohmann::ordered_json to_json(const LibrarySavedSearch& s);

// The argument `input` of create: a null or absent name becomes the query.
struct CreateLibrarySavedSearchInput {
    std::optional<std::string> name;
    std::string query;
    std::string search_mode;
    std::vector<std::string> search_targets;
    std::optional<int64_t> tag_id;
};
// The argument `input` of update: the same, with a required name.
struct UpdateLibrarySavedSearchInput {
    std::string name;
    std::string query;
    std::string search_mode;
    std::vector<std::string> search_targets;
    std::optional<int64_t> tag_id;
};

// `created` false: a saved search of that definition existed and is
// returned untouched.
struct CreateLibrarySavedSearchResult {
    LibrarySavedSearch saved_search;
    bool created = false;
};
nlohmann::ordered_json to_json(const CreateLibrarySavedSearchResult& r);

// A saved search that names the tag being deleted. Equality is exact on
// every field (ids, texts byte for byte, targets in order): the deletion's
// confirmation check.
struct SavedSearchTagDependency {
    int64_t id = 0;
    std::string name;
    std::string query;
    std::string search_mode;
    std::vector<std::string> search_targets;
    bool operator==(const SavedSearchTagDependency&) const = default;
};

// What deleting a tag takes with it: every attachment (pending deletions
// included) and the dependent saved searches in list order.
struct TagDeleteImpact {
    std::string tag_name;
    int64_t clip_usage_count = 0;
    std::vector<SavedSearchTagDependency> dependent_saved_searches;
    bool operator==(const TagDeleteImpact&) const = default;
};
nlohmann::ordered_json to_json(const TagDeleteImpact& i);

// The deletion was applied, or refused because the impact is no longer the
// expected one (carrying the current impact).
struct TagDeleted {};
struct ImpactChanged {
    TagDeleteImpact impact;
};
using DeleteTagWithSavedSearchesResult = std::variant<TagDeleted, ImpactChanged>;
nlohmann::ordered_json to_json(const DeleteTagWithSavedSearchesResult& r);

// Strict readers of the three argument records: an object only, lowerCamel
// keys, unknown keys ignored, "missing field `…`" for a required key. A
// refusal throws json::other_error with the reader's text (never a value).
void from_json(const nlohmann::json& j, CreateLibrarySavedSearchInput& in);
void from_json(const nlohmann::json& j, UpdateLibrarySavedSearchInput& in);
// Every key required, each dependency with its five keys.
void from_json(const nlohmann::json& j, TagDeleteImpact& impact);

// The text trimmed of White_Space, or `code` when nothing is left.
util::Result<std::string> require_trimmed(std::string_view text, const char* code);
// Trimmed and ASCII-lowered; one of "keyword", "semantic", "hybrid".
util::Result<std::string> validate_mode(std::string_view mode);
// "all" alone, or the members of inbox ("read_later" too), starred,
// archived, highlighted in that order; blanks skipped.
util::Result<std::vector<std::string>> canonicalize_search_targets(const std::vector<std::string>& targets);

// Reads one row of the saved-search column list by name.
util::Result<LibrarySavedSearch> map_saved_search(const db::Statement& row);

// Nothing when no tag is given or it exists.
util::Status ensure_tag_exists(db::Connection& conn, std::optional<int64_t> tag_id);
// The first saved search with this definition other than `exclude_id`.
util::Result<std::optional<LibrarySavedSearch>> find_definition(db::Connection& conn, const std::string& query,
                                                                const std::string& mode,
                                                                const std::string& targets_json,
                                                                std::optional<int64_t> tag_id,
                                                                std::optional<int64_t> exclude_id);

// All saved searches by position, then id.
util::Result<std::vector<LibrarySavedSearch>> list_saved_searches(db::Connection& conn);
util::Result<LibrarySavedSearch> get_saved_search(db::Connection& conn, int64_t id);
// A new saved search heads the list (one below the smallest position).
util::Result<CreateLibrarySavedSearchResult> create_saved_search(db::Connection& conn,
                                                                 const CreateLibrarySavedSearchInput& input,
                                                                 int64_t now_secs);
// Rewrites name and definition; created_at and position stay.
util::Result<LibrarySavedSearch> update_saved_search(db::Connection& conn, int64_t id,
                                                     const UpdateLibrarySavedSearchInput& input, int64_t now_secs);
util::Status delete_saved_search(db::Connection& conn, int64_t id);
// `ordered_ids` must be a permutation of every id; positions become 0..n-1
// in one transaction.
util::Status reorder_saved_searches(db::Connection& conn, const std::vector<int64_t>& ordered_ids);

// The tag's name, attachment count and dependent saved searches.
util::Result<TagDeleteImpact> get_tag_delete_impact(db::Connection& conn, int64_t tag_id);
// In one transaction: the current impact compared with `expected`; when
// equal the dependent saved searches, then the tag (its attachments by
// cascade). Every path that does not commit rolls back.
util::Result<DeleteTagWithSavedSearchesResult> delete_tag_with_saved_searches_core(db::Connection& conn,
                                                                                   int64_t tag_id,
                                                                                   const TagDeleteImpact& expected);

}  // namespace clips::saved_searches
