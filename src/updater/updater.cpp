/*
 * Finds out from a JSON manifest whether a newer version exists, downloads it into memory and
 * verifies its Ed25519 signature. check fetches and parses the manifest, compares versions and
 * returns an UpdateInfo; download_and_verify takes that UpdateInfo, fetches its url and returns
 * the bytes only when the signature matches the configured key. Both go through require_config,
 * check_url and fetch, which bound the address, size and time of a request. download_and_install
 * chains the download to install, which reports an error on Linux.
 */
#include "updater/updater.h"

#include "util/base64.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "http/client.h"
#include "logging/logging.h"
#include "url/url.h"

#ifndef FARROWLUNE_UPDATER_ENDPOINT
#define FARROWLUNE_UPDATER_ENDPOINT ""
#endif
#ifndef FARROWLUNE_UPDATER_PUBKEY
#define FARROWLUNE_UPDATER_PUBKEY ""
#endif

namespace updater {
namespace {

constexpr std::string_view kTarget = "farrowlune::updater";
constexpr size_t kMaxManifestBytes = 1 << 20;
constexpr size_t kMaxDownloadBytes = size_t(1) << 30;

struct Version {
    std::vector<uint64_t> parts;
    std::string pre;
};

// Accepts an optional v, dot-separated decimal numbers, then a -prerelease and a +build part; the
// build part is dropped. "v1.2.3-rc.1+5" gives parts {1, 2, 3} and pre "rc.1". An empty number, as
// in "1..2", or an empty prerelease gives nullopt.
std::optional<Version> parse_version(std::string_view v) {
    if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
    Version out;
    auto dash = v.find_first_of("-+");
    std::string_view core = v.substr(0, dash);
    if (dash != std::string_view::npos && v[dash] == '-') {
        auto pre = v.substr(dash + 1);
        out.pre = std::string(pre.substr(0, pre.find('+')));
        if (out.pre.empty()) return std::nullopt;
    }
    if (core.empty()) return std::nullopt;
    size_t i = 0;
    // The bound is inclusive so that a trailing dot yields one last empty part and is refused: for
    // "1." i reaches 2, equal to the size.
    while (i <= core.size()) {
        size_t j = core.find('.', i);
        if (j == std::string_view::npos) j = core.size();
        auto part = core.substr(i, j - i);
        // At most 18 digits keeps each number below 10^18, so std::stoull cannot throw
        // out_of_range.
        if (part.empty() || part.size() > 18 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        out.parts.push_back(std::stoull(std::string(part)));
        i = j + 1;
    }
    return out;
}

// Missing parts count as zero, so 1.2 equals 1.2.0. With equal numbers an empty pre ranks highest,
// which puts 1.2.0 above 1.2.0-rc; two different prereleases are ordered as plain strings.
int compare(const Version& a, const Version& b) {
    size_t n = std::max(a.parts.size(), b.parts.size());
    for (size_t i = 0; i < n; ++i) {
        uint64_t x = i < a.parts.size() ? a.parts[i] : 0, y = i < b.parts.size() ? b.parts[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.pre == b.pre) return 0;
    if (a.pre.empty()) return 1;
    if (b.pre.empty()) return -1;
    return a.pre < b.pre ? -1 : 1;
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view in) {
    auto text = util::base64_decode(in);
    if (!text) return std::nullopt;
    return std::vector<uint8_t>(text->begin(), text->end());
}

// Plain HTTP is accepted only to this machine (tests, a local mirror). The
// host is the parsed one: "http://localhost:80@evil.example/" goes to
// evil.example, whatever its text begins with.
bool is_loopback_http(const url::Url& u) {
    if (u.scheme() != "http" || !u.host()) return false;
    const std::string& host = *u.host();
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The address as it is sent: parsed and serialised again, so that libcurl
// reads the host this check decided on.
util::Result<std::string> check_url(std::string_view what, std::string_view text) {
    auto u = url::parse(text);
    if (u.ok() && (u->scheme() == "https" || is_loopback_http(*u)) && u->host() && !u->host()->empty())
        return u->href();
    return util::err(std::string(what) + " must use HTTPS: " + std::string(text));
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Collects a response body of up to limit bytes. overflow records that on_data stopped the
// transfer, since libcurl itself reports just a write error.
struct Sink {
    std::vector<uint8_t> data;
    size_t limit;
    bool overflow = false;
};

// libcurl's write callback: returning anything but the length offered aborts the transfer. The
// size is checked before the insert, so data does not grow beyond limit, and a body of exactly
// limit bytes still passes.
size_t on_data(char* ptr, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t len = size * n;
    if (sink->data.size() + len > sink->limit) {
        sink->overflow = true;
        return 0;
    }
    sink->data.insert(sink->data.end(), ptr, ptr + len);
    return len;
}

struct Fetched {
    long status = 0;
    std::vector<uint8_t> body;
};

util::Result<Fetched> fetch(const std::string& url, size_t limit, long total_timeout_s) {
    static std::once_flag once;
    // curl_global_init must come before the first handle, and call_once keeps concurrent first
    // requests from running it twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return util::err("could not start an HTTP request");
    Sink sink{{}, limit};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    auto parsed = url::parse(url);
    // The first request may use plain HTTP just for a loopback address. Redirects are held to
    // HTTPS in both cases, so a server cannot send the transfer on to an http address.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, parsed.ok() && is_loopback_http(*parsed) ? "http" : "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, total_timeout_s);
    // Gives up when the rate stays below 1 byte per second for 30 seconds, so a stalled download
    // ends long before its total time limit.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Farrowlune/" FARROWLUNE_VERSION " updater");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    http::stop_with_transfers(c);
    CURLcode rc = curl_easy_perform(c);
    // Checked before rc: after an overflow libcurl returns a write error, whose text would hide
    // the real cause.
    if (sink.overflow) return util::err("the response is larger than " + std::to_string(limit) + " bytes");
    if (rc != CURLE_OK) return util::err(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    Fetched out;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(sink.data);
    return out;
}

util::Status require_config(const UpdaterConfig& config) {
    if (config.endpoint.empty() || config.public_key.empty())
        return util::err("The updater is not configured: no update endpoint or public key is set");
    TRY_STATUS(check_url("The update endpoint", config.endpoint));
    return util::ok();
}

util::Result<UpdateInfo> parse_manifest(const std::vector<uint8_t>& body) {
    // The last argument turns exceptions off: bad JSON gives a discarded value, which is tested
    // next.
    auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return util::err("Invalid update manifest: not a JSON object");
    // Yields nothing for a missing key and for a value that is not a string, so a wrong type is
    // handled as absence instead of throwing.
    auto text = [&](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
        auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    UpdateInfo info;
    auto version = text(j, "version");
    // Parsing the version here means that check does not compare a malformed offer; the text
    // itself is stored unchanged, including any leading v.
    if (!version || !parse_version(*version)) return util::err("Invalid update manifest: missing or malformed version");
    info.version = *version;
    info.notes = text(j, "notes").value_or("");
    info.pub_date = text(j, "pub_date").value_or("");
    auto platforms = j.find("platforms");
    if (platforms == j.end() || !platforms->is_object()) return util::err("Invalid update manifest: no platforms");
    auto entry = platforms->find(platform_key());
    if (entry == platforms->end() || !entry->is_object())
        return util::err("The update manifest offers no download for " + platform_key());
    auto url = text(*entry, "url");
    auto signature = text(*entry, "signature");
    if (!url || url->empty() || !signature || signature->empty())
        return util::err("Invalid update manifest: the " + platform_key() + " entry needs a url and a signature");
    info.url = *url;
    info.signature = *signature;
    return info;
}

}  // namespace

UpdaterConfig configured() { return {FARROWLUNE_UPDATER_ENDPOINT, FARROWLUNE_UPDATER_PUBKEY}; }

nlohmann::ordered_json to_json(const UpdateInfo& info) {
    nlohmann::ordered_json j;
    j["version"] = info.version;
    j["currentVersion"] = info.current_version;
    // An empty text, which is also what a missing manifest field becomes, is sent as null.
    j["body"] = info.notes.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(info.notes);
    j["date"] = info.pub_date.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(info.pub_date);
    return j;
}

std::string platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

int compare_versions(std::string_view a, std::string_view b) {
    auto x = parse_version(a), y = parse_version(b);
    // The reverse also holds: if the running version is malformed, any well-formed one from the
    // manifest counts as newer.
    if (!x || !y) return x ? 1 : (y ? -1 : 0);  // a malformed version is never newer
    return compare(*x, *y);
}

util::Status verify_signature(std::string_view public_key_b64, const std::vector<uint8_t>& data,
                              std::string_view signature_b64) {
    auto key = base64_decode(public_key_b64);
    if (!key || key->size() != 32) return util::err("The updater's public key is not a base64 Ed25519 key");
    auto sig = base64_decode(signature_b64);
    if (!sig || sig->size() != 64) return util::err("Update signature verification failed: malformed signature");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
    if (!pkey) return util::err("The updater's public key is not a base64 Ed25519 key");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so the digest argument has to be null and the message is
    // verified in one EVP_DigestVerify call.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return util::err("Update signature verification failed: could not set up the check");
    // 1 alone means a match; 0 is a mismatch and a negative value an error, and both are refused.
    if (EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), data.data(), data.size()) != 1)
        return util::err("Update signature verification failed: the download does not match its signature");
    return util::ok();
}

util::Result<std::optional<UpdateInfo>> check(const UpdaterConfig& config, std::string_view current_version) {
    TRY_STATUS(require_config(config));
    TRY_ASSIGN(std::string endpoint, check_url("The update endpoint", config.endpoint));
    auto fetched = fetch(endpoint, kMaxManifestBytes, 30);
    if (!fetched.ok()) {
        logging::warn(kTarget, "Update check failed", {logging::str("error", fetched.error())});
        return util::err("Could not reach the update server: " + fetched.error());
    }
    // These two statuses mean that nothing is offered, which is a normal answer and not an error.
    if (fetched->status == 204 || fetched->status == 404) return std::optional<UpdateInfo>{};
    if (fetched->status != 200)
        return util::err("The update server answered with HTTP status " + std::to_string(fetched->status));
    TRY_ASSIGN(UpdateInfo info, parse_manifest(fetched->body));
    // Equal or older versions end here, before the scheme of the download address is checked, so a
    // non-HTTPS url in a manifest that offers nothing new causes no error.
    if (compare_versions(info.version, current_version) <= 0) return std::optional<UpdateInfo>{};
    TRY_STATUS(check_url("The update download", info.url));
    info.current_version = std::string(current_version);
    logging::info(kTarget, "Update available", {logging::str("version", info.version)});
    return std::optional<UpdateInfo>(std::move(info));
}

util::Result<std::vector<uint8_t>> download_and_verify(const UpdaterConfig& config, const UpdateInfo& info) {
    TRY_STATUS(require_config(config));
    // The address is checked again because info comes from the caller and need not have passed
    // through check.
    TRY_ASSIGN(std::string download, check_url("The update download", info.url));
    auto fetched = fetch(download, kMaxDownloadBytes, 1800);
    if (!fetched.ok()) return util::err("Could not download the update: " + fetched.error());
    if (fetched->status != 200)
        return util::err("Could not download the update: HTTP status " + std::to_string(fetched->status));
    // The signature covers the whole body, so it can be checked only once the download is
    // complete. On failure the bytes are dropped with fetched and do not reach the caller.
    auto verified = verify_signature(config.public_key, fetched->body, info.signature);
    if (!verified.ok()) {
        logging::error(kTarget, "Update refused", {logging::str("version", info.version), logging::str("error", verified.error())});
        return std::move(verified).take_error();
    }
    logging::info(kTarget, "Update downloaded and verified",
                  {logging::str("version", info.version), logging::num("bytes", static_cast<uint64_t>(fetched->body.size()))});
    return std::move(fetched->body);
}

// The bytes stay unnamed because nothing is done with them. The message states that the signature
// was verified, so call this only after download_and_verify has succeeded.
util::Status install(const UpdateInfo& info, const std::vector<uint8_t>&) {
    return util::err("Installing updates is not supported on Linux: version " + info.version +
                     " was downloaded and its signature verified, but it has to be installed with your "
                     "distribution's package tools or from the release page");
}

util::Status download_and_install(const UpdaterConfig& config, const UpdateInfo& info) {
    TRY_ASSIGN(auto bytes, download_and_verify(config, info));
    return install(info, bytes);
}

}  // namespace updater
