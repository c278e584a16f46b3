#pragma once
// The URL parser shared by feeds, content acquisition and the loopback API:
// the WHATWG URL Standard's basic parser (absolute parse or relative join
// against a base), its host parser (domains through IDNA, IPv4, IPv6, opaque
// hosts) and its serialiser. Setters cover only what callers need (userinfo,
// query and fragment replaced verbatim). Pure values; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace url {

class Url {
public:
    // "http", "https", "file", ... (lower case, without ":").
    const std::string& scheme() const { return m_scheme; }
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    // The serialised host ("example.com", "127.0.0.1", "[::1]"); nullopt when
    // the URL has none. An empty host ("file:///x") is an empty text.
    const std::optional<std::string>& host() const { return m_host; }
    // The host without the brackets of an IPv6 address.
    std::optional<std::string> host_str() const;
    // The explicit port; a scheme's default port is never kept.
    std::optional<uint16_t> port() const { return m_port; }
    // The port, or the scheme's default port.
    std::optional<uint16_t> port_or_default() const;
    // The serialised path ("/a/b", or the opaque path of "mailto:x").
    std::string path() const;
    bool has_opaque_path() const { return m_opaque_path.has_value(); }
    // Query and fragment without their "?" / "#".
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }
    bool is_special() const;

    // The whole serialisation.
    std::string href() const;
    // The serialisation without the fragment.
    std::string href_without_fragment() const;

    void set_username(std::string v) { m_username = std::move(v); }
    void set_password(std::string v) { m_password = std::move(v); }
    // Already-encoded text (no "?"), or nullopt for no query at all.
    void set_query(std::optional<std::string> v) { m_query = std::move(v); }
    void set_fragment(std::optional<std::string> v) { m_fragment = std::move(v); }

private:
    friend class Parser;
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;
    std::optional<uint16_t> m_port;
    std::vector<std::string> m_path;
    std::optional<std::string> m_opaque_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// Parses `input` (UTF-8) as an absolute URL, or relative to `base`. The error
// text names the first fatal problem ("relative URL without a base",
// "empty host", "invalid port number", ...).
[[nodiscard]] util::Result<Url> parse(std::string_view input, const Url* base = nullptr);

// True when the URL's host is `domain` or a subdomain of it, a trailing dot
// on the host ignored. `domain` is a lower-case host name ("example.com");
// a host that merely contains it ("example.com.evil.test") is not under it.
bool host_within_domain(const Url& u, std::string_view domain);

// The default port of a special scheme ("http" -> 80), or nullopt.
std::optional<uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: parse into name/value pairs ("+" as
// space, escapes decoded) and serialise (spaces as "+", every byte but ASCII
// alphanumerics and "*-._" escaped with upper-case hex).
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);
std::string serialize_form(const std::vector<std::pair<std::string, std::string>>& pairs);

// Decodes %XX escapes (malformed ones stay as they are).
std::string percent_decode(std::string_view s);
// Every byte outside ASCII letters, digits and "-._~" as "%XX" (upper-case
// hex): a whole URL or JSON text carried as one query value.
std::string percent_encode(std::string_view s);

}  // namespace url
