// The tag commands. Each takes the connection's lock directly (no retry)
// for its statements and sends its event only after releasing it: core
// listeners run on the emitting thread, and one that reads the database
// would otherwise wait for a lock its own thread holds. None marks the
// interest profile dirty; tags are no interest signal.

#include "clips/db/lock_slices.h"
#include "clips/helpers.h"
#include "clips/tags.h"
#include "config/app_config.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "runtime/runtime.h"
#include "util/json_util.h"
#include "util/text.h"

namespace clips {
namespace {

using db::ClipsState;
using lib::Reply;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "farrowlune::clips::tags";

Reply create_tag(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    const std::string name = inv.get<std::string>("name");
    util::Result<tags::CreatedTag> created = util::err("");
    {
        auto db = state->lock();
        created = tags::create_tag_core(*db, name, db::now_unix_secs());
    }
    if (!created.ok()) return lib::err_reply(created.error());
    const Tag& tag = created->tag;
    if (created->inserted) {
        inv.app().emit_quietly("tag-created", types::to_json(tag));
        logging::info(kTarget, "Tag created", {logging::num("tag_id", tag.id), logging::str("name", tag.name)});
    }
    return lib::ok_ordered(types::to_json(tag));
}

Reply rename_tag(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    const int64_t tag_id = inv.get<int64_t>("tagId");
    const std::string new_name = inv.get<std::string>("newName");
    util::Result<Tag> renamed = util::err("");
    {
        auto db = state->lock();
        renamed = tags::rename_tag_core(*db, tag_id, new_name);
    }
    if (!renamed.ok()) return lib::err_reply(renamed.error());
    inv.app().emit_quietly("tag-renamed", types::to_json(*renamed));
    logging::info(kTarget, "Tag renamed", {logging::num("tag_id", tag_id), logging::str("new_name", renamed->name)});
    return lib::ok_ordered(types::to_json(*renamed));
}

Reply add_tag_to_clip(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    const int64_t clip_id = inv.get<int64_t>("clipId");
    const int64_t tag_id = inv.get<int64_t>("tagId");
    util::Result<std::optional<Tag>> added = util::err("");
    {
        auto db = state->lock();
        added = tags::add_tag_to_clip_core(*db, clip_id, tag_id, db::now_unix_secs());
    }
    if (!added.ok()) return lib::err_reply(added.error());
    ordered_json payload{
        {"clipId", clip_id}, {"tag", *added ? types::to_json(**added) : ordered_json(nullptr)}, {"tagId", tag_id}};
    inv.app().emit_quietly("clip-tag-added", payload);
    logging::debug(kTarget, "Tag added to clip", {logging::num("clip_id", clip_id), logging::num("tag_id", tag_id)});
    return lib::ok_reply();
}

Reply remove_tag_from_clip(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    const int64_t clip_id = inv.get<int64_t>("clipId");
    const int64_t tag_id = inv.get<int64_t>("tagId");
    util::Status removed;
    {
        auto db = state->lock();
        removed = tags::remove_tag_from_clip_core(*db, clip_id, tag_id);
    }
    if (!removed.ok()) return lib::err_reply(removed.error());
    inv.app().emit_quietly("clip-tag-removed", json{{"clipId", clip_id}, {"tagId", tag_id}});
    logging::debug(kTarget, "Tag removed from clip",
                   {logging::num("clip_id", clip_id), logging::num("tag_id", tag_id)});
    return lib::ok_reply();
}

Reply get_clip_tags(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    return lib::from_records(tags::get_clip_tags_core(*db, inv.get<int64_t>("clipId")));
}

Reply get_clips_by_tag(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    auto db = state->lock();
    return lib::from_records(tags::get_clips_by_tag_core(*db, inv.get<int64_t>("tagId"), inv.opt<int32_t>("limit"),
                                                         inv.opt<int32_t>("offset")));
}

// g++ 12 pairs asio's recycled coroutine-frame allocation with the frame's
// sized delete once both are inlined here and warns falsely.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Without a query: the tags in use. With one: every tag counted over what
// the library search finds, the lock held for the index check and for the
// counting but never while the query is embedded.
runtime::Task<Reply> get_all_tags(std::shared_ptr<lib::Invocation> inv) {
    auto state = inv->state<ClipsState>();
    const std::optional<std::string> query = inv->opt<std::string>("searchQuery");
    if (!query || util::trim_white_space(*query).empty()) {
        auto list = [state] {
            auto db = state->lock();
            return tags::get_all_tags_internal(*db);
        };
        auto listing = runtime::spawn_blocking(list);
        util::Result<std::vector<TagWithCount>> listed = co_await std::move(listing);
        co_return lib::from_records(listed);
    }
    // Whatever the mode: the keyword search would refuse it, and a semantic
    // count should not answer what the keyword timeline cannot show.
    if (auto words = helpers::check_search_word_count(*query); !words.ok()) co_return lib::err_reply(words.error());

    const tags::LibrarySearch search = tags::library_search();
    if (!search.complete()) co_return lib::err_reply(tags::kLibrarySearchUnavailable);

    tags::SearchRequest request;
    request.query = *query;
    if (auto targets = inv->opt<std::vector<std::string>>("searchTargets")) request.targets = std::move(*targets);
    if (auto threshold = inv->opt<double>("semanticSearchThreshold"))
        request.min_score = static_cast<float>(*threshold);

    // The timeline's rule: keyword when search by meaning is switched off or
    // cannot serve the query, so the counts follow the clips the list shows.
    const SearchMode requested = read_search_mode(inv->opt<std::string>("searchMode"));
    request.mode = SearchMode::Keyword;
    if (requested != SearchMode::Keyword) {
        auto settings = [] { return config::load_app_config(); };
        auto loading = runtime::spawn_blocking(settings);
        const config::AppConfig config = co_await std::move(loading);
        request.mode =
            effective_search_mode(requested, config.enable_semantic_search, search.is_semantic_query_eligible(*query));
    }

    if (request.mode != SearchMode::Keyword) {
        auto check = [state, search] {
            auto db = state->lock();
            return search.assert_library_search_index_ready(*db);
        };
        auto checking = runtime::spawn_blocking(check);
        util::Status ready = co_await std::move(checking);
        if (!ready.ok()) co_return lib::err_reply(ready.error());
        auto embed = search.embed_search_query(*query);
        util::Result<std::vector<float>> vector = co_await std::move(embed);
        if (!vector.ok()) co_return lib::err_reply(vector.error());
        request.embedding = std::move(vector).value();
    }

    auto count = [state, search, request] {
        auto db = state->lock();
        db::LentLock lent(db);
        return tags::get_all_tags_for_search(*db, request, search);
    };
    auto counting = runtime::spawn_blocking(count);
    util::Result<std::vector<TagWithCount>> counted = co_await std::move(counting);
    co_return lib::from_records(counted);
}
#pragma GCC diagnostic pop

}  // namespace

FARROWLUNE_COMMANDS(register_tag_commands) {
    table.attach_async("get_all_tags", get_all_tags);
    table.attach_blocking("create_tag", create_tag);
    table.attach_blocking("rename_tag", rename_tag);
    table.attach_blocking("add_tag_to_clip", add_tag_to_clip);
    table.attach_blocking("remove_tag_from_clip", remove_tag_from_clip);
    table.attach_blocking("get_clip_tags", get_clip_tags);
    table.attach_blocking("get_clips_by_tag", get_clips_by_tag);
}

}  // namespace clips
