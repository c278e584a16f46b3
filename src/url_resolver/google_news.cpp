/*
 * Turns an aggregator article link into the publisher's address, first by decoding the id in its
 * path and, when that gives no address, by asking the aggregator. Offline, extract_article_id
 * feeds decode_google_news_base64. Online, a signature and a timestamp are read from an article
 * page, joined with the id into a form body and posted, and the reply text is searched for the
 * address. Failures come back as empty or error results, and nothing is kept between calls. The
 * online path may return text that is not an address, so the caller has to check it.
 */
#include "url_resolver/google_news.h"

#include <array>

#include <nlohmann/json.hpp>

#include "content_hosts/content_hosts.h"
#include "encoding/encoding.h"
#include "logging/logging.h"
#include "url/url.h"
#include "url_resolver/url_resolver.h"
#include "util/base64.h"

namespace url_resolver::google_news {

namespace {

constexpr std::string_view kTarget = "farrowlune::url_resolver::google_news";

constexpr std::array<std::string_view, 3> kLinkPaths = {"/rss/articles/", "/read/", "/articles/"};
// Searched in this order for the id, anywhere in the link.
constexpr std::array<std::string_view, 3> kIdMarkers = {"/rss/articles/", "/articles/", "/read/"};

constexpr std::string_view kPayloadPrefix = "\x08\x13\x22";
// Sized explicitly: a literal holding a NUL would end the view at it.
constexpr std::string_view kPayloadSuffix{"\xD2\x01\x00", 3};
// Ids whose payload starts so hold a token, not an address.
constexpr std::string_view kTokenPayload = "AU_yqL";

// The fixed start of the request, itself JSON text. It ends inside an open string, so the id must
// follow directly and kAfterId closes the quote.
constexpr std::string_view kInnerHead =
    R"(["garturlreq",[["X","X",["X","X"],null,null,1,1,"US:en",null,1,null,null,null,null,null,0,1],"X","X",1,[1,1,1],1,1,null,0,0,null,0],")";
// Stops the build when an edit changes the literal's length, since a slip in it would otherwise
// show up only in the server's answer.
static_assert(kInnerHead.size() == 133);
constexpr std::string_view kAfterId = R"(",)";
constexpr std::string_view kAfterTimestamp = R"(,")";
constexpr std::string_view kClosing = R"("])";
constexpr std::string_view kMarker = R"("garturlres",")";
// The same marker as it looks when the record is nested as a string inside other JSON, where each
// quote carries a backslash.
constexpr std::string_view kEscapedMarker = R"(\"garturlres\",\")";
constexpr std::string_view kEscapedQuote = R"(\")";

std::string aggregator_url(std::string_view path) {
    return "https://" + std::string(content_hosts::kNewsAggregator) + std::string(path);
}

// substr clamps the length, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Copies into a new string in one pass and never rescans what it inserted. from must not be empty:
// pos would stop advancing and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
        out.append(s, pos, hit - pos);
        out += to;
    }
    out.append(s, pos);
    s = std::move(out);
}

// The article address in a batch reply, or nothing.
std::optional<std::string> url_from_batch_reply(std::string_view reply) {
    // Whatever stands before the first blank line is skipped; a reply without one is searched
    // whole.
    size_t blank = reply.find("\n\n");
    std::string_view searched = blank == std::string_view::npos ? reply : reply.substr(blank + 2);
    if (size_t at = searched.find(kMarker); at != std::string_view::npos) {
        size_t start = at + kMarker.size();
        size_t end = searched.find('"', start);
        if (end != std::string_view::npos) {
            logging::debug(kTarget, "Resolved Google News URL via batchexecute");
            return std::string(searched.substr(start, end - start));
        }
    }
    // Reached when the plain marker is absent or its closing quote is missing. Here the address
    // ends at a backslashed quote, not at a bare one.
    if (size_t at = searched.find(kEscapedMarker); at != std::string_view::npos) {
        size_t start = at + kEscapedMarker.size();
        size_t end = searched.find(kEscapedQuote, start);
        if (end != std::string_view::npos) {
            std::string found(searched.substr(start, end - start));
            replace_all(found, "\\u003d", "=");
            replace_all(found, "\\u0026", "&");
            replace_all(found, "\\/", "/");
            logging::debug(kTarget, "Resolved Google News URL via escaped batchexecute response");
            return found;
        }
    }
    return std::nullopt;
}

// The Latin-1 reading of bytes: each byte the character of that code.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // The cast matters where char is signed: byte 0xE9 must become code 233, written as the two
    // bytes C3 A9, and not a negative number. No Latin-1 character needs more than two bytes,
    // hence the reserve above.
    for (char ch : bytes) encoding::append_utf8(out, static_cast<unsigned char>(ch));
    return out;
}

}  // namespace

// The comparison is case-sensitive and starts at the first byte. Every path begins with a slash,
// so a longer host name that merely starts with the aggregator's does not match.
bool GoogleNewsResolver::matches(std::string_view url) {
    std::string origin = aggregator_url("");
    if (!starts_with(url, origin)) return false;
    std::string_view rest = url.substr(origin.size());
    for (auto path : kLinkPaths)
        if (starts_with(rest, path)) return true;
    return false;
}

std::optional<std::string> GoogleNewsResolver::try_resolve_offline(std::string_view url) {
    auto id = extract_article_id(url);
    if (!id) return std::nullopt;
    auto text = decode_google_news_base64(*id);
    // A token id decodes without error; it is this address check that turns it away, leaving such
    // links to the online path.
    if (!text.ok() || !is_absolute_http_url(*text)) return std::nullopt;
    return std::move(text).value();
}

// The order of the markers outranks their position in the link: "/read/a/articles/b" gives "b",
// because "/articles/" is tried before "/read/". Only "?" ends the id, so a further path segment
// or a "#" part stays in it and makes the strict decoder refuse it.
std::optional<std::string> extract_article_id(std::string_view url) {
    for (auto marker : kIdMarkers) {
        size_t at = url.find(marker);
        if (at == std::string_view::npos) continue;
        std::string_view rest = url.substr(at + marker.size());
        return std::string(rest.substr(0, rest.find('?')));
    }
    return std::nullopt;
}

// Peels the record from the outside in: base64, then the optional prefix and suffix, then the
// length byte, which leaves the text. Prefix and suffix may each be missing. The result is text of
// any kind, and callers test whether it is an address.
util::Result<std::string> decode_google_news_base64(std::string_view id) {
    auto decoded = util::base64url_decode_strict(id);
    if (!decoded.ok()) return util::err("Base64 decode failed: " + decoded.error());
    std::string_view bytes = *decoded;
    const auto empty = [] { return util::err("Empty decoded string"); };
    if (bytes.empty()) return empty();
    // The prefix has to go first, because the byte after it is read as the length below. Each
    // removal is followed by an emptiness check, so that bytes[0] exists when it is read.
    if (bytes.size() > 2 && starts_with(bytes, kPayloadPrefix)) {
        bytes.remove_prefix(kPayloadPrefix.size());
        if (bytes.empty()) return empty();
    }
    if (bytes.size() >= 3 && bytes.substr(bytes.size() - 3) == kPayloadSuffix) {
        bytes.remove_suffix(kPayloadSuffix.size());
        if (bytes.empty()) return empty();
    }
    // A length byte of 0x80 or more takes two bytes; the end still follows
    // from the first one alone.
    unsigned first = static_cast<unsigned char>(bytes[0]);
    // Clamped to the bytes present, so an overlong length yields a shorter text and no read past
    // the end. For the bytes 05 "hello", first is 5, end is min(6, 6) = 6 and start is 1, which
    // gives the five letters.
    size_t end = std::min<size_t>(bytes.size(), first + 1);
    size_t start = first < 0x80 ? 1 : 2;
    // A lone long-form length byte: its text would start after the end.
    if (start > end) return empty();
    std::string_view text = bytes.substr(start, end - start);
    // Bytes that are not valid UTF-8 are reread as Latin-1, so the result is UTF-8 either way.
    if (encoding::is_valid_utf8(text)) return std::string(text);
    return latin1_to_utf8(text);
}

// A plain text search, not an HTML parse: the value must stand in double quotes directly after the
// equals sign, and entities in it stay undecoded.
std::optional<std::string> extract_html_attribute(std::string_view page, std::string_view name) {
    std::string needle = std::string(name) + "=\"";
    size_t at = page.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    size_t start = at + needle.size();
    size_t end = page.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(page.substr(start, end - start));
}

// Builds JSON within JSON: inner is a finished JSON text that travels as a string in the outer
// arrays. With id ID, timestamp 12 and signature S it ends in "ID",12,"S"], so the timestamp goes
// in unquoted, as a number.
std::string batch_execute_body(std::string_view id, const DecodingParams& params) {
    std::string inner;
    inner.reserve(kInnerHead.size() + id.size() + params.timestamp.size() + params.signature.size() + 8);
    inner += kInnerHead;
    inner += id;
    inner += kAfterId;
    inner += params.timestamp;
    inner += kAfterTimestamp;
    inner += params.signature;
    inner += kClosing;
    // The explicit array calls are needed: from plain braces nlohmann::json would make an object
    // of a list of pairs that start with a string.
    nlohmann::json value = nlohmann::json::array(
        {nlohmann::json::array({nlohmann::json::array({std::string(kBatchProcedureId), inner})})});
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw.
    std::string compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "f.req=" + url::percent_encode(compact);
}

// Client and address are taken by value, so the coroutine's frame owns them while it is suspended
// and the caller's temporaries may be gone.
runtime::Task<util::Result<DecodingParams>> try_fetch_decoding_params(http::Client client, std::string page_url) {
    http::Request req;
    req.url = std::move(page_url);
    auto task = client.exchange_async(std::move(req));
    auto [resp, failure] = co_await std::move(task);
    // The failure has to be ruled out before resp is dereferenced.
    if (failure) {
        if (failure->at == http::FailedAt::Body) co_return util::err("Failed to read response: " + failure->message);
        co_return util::err("Failed to fetch: " + failure->message);
    }
    if (!resp->success()) co_return util::err("HTTP error: " + http::status_text(resp->status));
    std::string page = encoding::decode_body_text(resp->content_type(), resp->body);
    logging::debug(kTarget, "Fetched Google News page", {logging::num("html_len", static_cast<uint64_t>(page.size()))});
    auto signature = extract_html_attribute(page, "data-n-a-sg");
    if (!signature) co_return util::err("Failed to extract signature");
    auto timestamp = extract_html_attribute(page, "data-n-a-ts");
    if (!timestamp) co_return util::err("Failed to extract timestamp");
    logging::debug(kTarget, "Extracted Google News decoding params");
    // Both fields are strings, so swapping them would compile unnoticed; the signature comes
    // first, as in the struct.
    co_return DecodingParams{std::move(*signature), std::move(*timestamp)};
}

// Asks for the second page only when the first gave no parameters, whether through a failed
// request, an error status or a missing attribute. The returned error names just the last failure;
// the earlier one is found in the debug log.
runtime::Task<util::Result<DecodingParams>> get_decoding_params(http::Client client, std::string id) {
    static constexpr std::array<std::string_view, 2> kPages = {"/articles/", "/rss/articles/"};
    std::string last_error;
    for (std::string_view prefix : kPages) {
        auto task = try_fetch_decoding_params(client, aggregator_url(prefix) + id);
        util::Result<DecodingParams> params = co_await std::move(task);
        if (params.ok()) co_return params;
        last_error = params.error();
        logging::debug(kTarget, "Failed to fetch Google News decoding page, trying next",
                       {logging::str("error", last_error)});
    }
    co_return util::err("Failed to extract decoding params from all URLs: " + last_error);
}

runtime::Task<util::Result<std::string>> fetch_decoded_batch_execute(http::Client client, std::string id) {
    // Passes a copy of id, because the request body below needs the same id that the parameters
    // were read for.
    auto params_task = get_decoding_params(client, id);
    util::Result<DecodingParams> params = co_await std::move(params_task);
    if (!params.ok()) co_return std::move(params).take_error();

    http::Request req;
    req.method = "POST";
    req.url = aggregator_url(kBatchExecutePath);
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded;charset=UTF-8"}};
    req.body = batch_execute_body(id, *params);
    req.max_body = http::kJsonBodyLimit;
    // The size is read here, before the request is moved into the exchange.
    logging::debug(kTarget, "batchexecute request prepared",
                   {logging::num("body_len", static_cast<uint64_t>(req.body->size()))});
    auto task = client.exchange_async(std::move(req));
    auto [resp, failure] = co_await std::move(task);
    if (failure) {
        if (failure->at == http::FailedAt::Body)
            co_return util::err("Failed to read batchexecute response: " + failure->message);
        co_return util::err("Failed to call batchexecute API: " + failure->message);
    }
    if (!resp->success()) co_return util::err("batchexecute API returned error: " + http::status_text(resp->status));
    std::string reply = encoding::decode_body_text(resp->content_type(), resp->body);
    logging::debug(kTarget, "📋 batchexecute response received",
                   {logging::num("response_len", static_cast<uint64_t>(reply.size()))});
    // The text found is passed on unchecked; resolve_url tests that it is an absolute http(s)
    // address.
    if (auto found = url_from_batch_reply(reply)) co_return std::move(*found);
    logging::debug(kTarget, "Failed to extract URL from batchexecute response",
                   {logging::num("response_len", static_cast<uint64_t>(reply.size()))});
    logging::warn(kTarget, "Failed to extract URL from batchexecute response");
    co_return util::err("Failed to extract article URL from Google News response");
}

runtime::Task<util::Result<std::string>> resolve_google_news_url(http::Client client, std::string url) {
    auto id = extract_article_id(url);
    if (!id) co_return util::err("Failed to extract article ID from Google News URL");
    logging::debug(kTarget, "Resolving Google News URL", {logging::num("article_id_len", static_cast<uint64_t>(id->size()))});
    // Only text starting with "http" ends the work here. A decoding error, a token and any other
    // text all go on to the online step, and differ just in what is logged.
    auto text = decode_google_news_base64(*id);
    if (!text.ok()) {
        logging::debug(kTarget, "Base64 decode failed, trying batchexecute API", {logging::str("error", text.error())});
    } else if (starts_with(*text, kTokenPayload)) {
        logging::debug(kTarget, "AU_yqL detected, using batchexecute API");
    } else if (starts_with(*text, "http")) {
        logging::debug(kTarget, "Resolved Google News URL via base64");
        co_return std::move(text).value();
    } else {
        logging::warn(kTarget, "Decoded Google News payload is not a URL, trying batchexecute");
    }
    auto task = fetch_decoded_batch_execute(client, *id);
    util::Result<std::string> online = co_await std::move(task);
    co_return online;
}

}  // namespace url_resolver::google_news
