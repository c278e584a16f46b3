// The reader's oEmbed commands: the embed data of an allowed provider, and
// the hosts of every oEmbed URL stored with clips.
#include <set>

#include "clips/db/clips_state.h"
#include "lib/commands.h"
#include "logging/logging.h"
#include "oembed/oembed.h"
#include "url/url.h"
#include "util/text.h"

namespace oembed {

namespace {

using clips::db::ClipsState;
using lib::Reply;

constexpr std::string_view kTarget = "farrowlune::oembed";

// userDomainSettings is accepted (its type is checked) and not used.
runtime::Task<Reply> get_oembed(std::shared_ptr<lib::Invocation> inv) {
    auto given = inv->opt<std::string>("oembedUrl");
    if (!given) co_return lib::ok_reply();
    std::string url(util::trim_white_space(*given));
    if (url.empty()) co_return lib::ok_reply();
    if (!is_supported_oembed_provider(url)) {
        logging::debug(kTarget, "[oEmbed] Skipping unsupported provider");
        co_return lib::ok_reply();
    }
    auto task = fetch_oembed(url, provider_http_client());
    util::Result<OEmbedResponse> fetched = co_await std::move(task);
    if (!fetched.ok()) co_return lib::err_reply(fetched.error());
    co_return lib::ok_ordered(to_json(*fetched));
}

Reply get_oembed_discovered_domains(lib::Invocation& inv) {
    auto state = inv.state<ClipsState>();
    std::vector<std::string> urls;
    {
        auto db = state->lock();
        auto st = db->prepare("SELECT DISTINCT oembed_url FROM clips WHERE oembed_url IS NOT NULL");
        if (!st.ok()) return lib::err_reply(st.error());
        for (;;) {
            auto row = st->step();
            if (!row.ok()) return lib::err_reply(row.error());
            if (!*row) break;
            urls.push_back(st->column_text(0));
        }
    }
    std::set<std::string> hosts;  // byte order
    for (const auto& u : urls) {
        auto parsed = url::parse(u);
        if (parsed.ok() && parsed->host() && !parsed->host()->empty()) hosts.insert(*parsed->host());
    }
    return lib::ok_reply(nlohmann::json(std::vector<std::string>(hosts.begin(), hosts.end())));
}

}  // namespace

FARROWLUNE_COMMANDS(register_oembed_commands) {
    table.attach_async("get_oembed", get_oembed);
    table.attach_blocking("get_oembed_discovered_domains", get_oembed_discovered_domains);
}

}  // namespace oembed
