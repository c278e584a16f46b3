#pragma once
// Turns news-aggregator article links and alert redirect links into the
// publisher's own article address, so that the library stores, matches and
// fetches the real article. resolve_url also asks the aggregator online;
// try_resolve_url_offline never sends a request (the feed writer calls it
// for every stored link). Neither fails: an unresolved link is the given
// one. Only an absolute http(s) address counts as resolved. Stateless; any
// number of resolutions may run at once.

#include <optional>
#include <string>
#include <string_view>

#include "http/client.h"
#include "runtime/runtime.h"

namespace url_resolver {

// The article address, or `url` itself when no resolver matches or
// resolution fails. Requests go through `client`, one after another.
runtime::Task<std::string> resolve_url(http::Client client, std::string url);

// The article address when it can be worked out without the network.
std::optional<std::string> try_resolve_url_offline(std::string_view url);

// An address the resolvers may hand back: it parses on its own and its
// scheme is http or https.
bool is_absolute_http_url(std::string_view text);

}  // namespace url_resolver
