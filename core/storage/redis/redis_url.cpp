/*
 * Turns a Redis or Valkey URL into a RedisEndpoint, or into an error string. The scheme picks one
 * of two parsers, TCP or Unix socket, which cut the text into views and fill a fresh endpoint step
 * by step: credentials before the '@', then the address, then the query. Because the query is
 * applied last, its values replace those set earlier in the URL. The helpers that write into the
 * endpoint return an empty optional on success and a reason on failure, and the parsers wrap that
 * reason into the final error.
 */
#include "core/storage/redis/redis_url.hpp"

#include <charconv>

namespace kestro::redis {
namespace {

using Parsed = std::expected<RedisEndpoint, std::string>;

// Callers pass fixed phrases as the reason, never pieces of the URL, so a password in it does not
// end up in the error text.
Parsed bad(std::string_view why = {}) {
    if (why.empty()) return std::unexpected(std::string(kUrlDidNotParse));
    return std::unexpected(std::string(kUrlDidNotParse) + ": " + std::string(why));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only %XX is decoded; a '+' stays a '+'. "p%40ss" becomes "p@ss", and a '%' without two hex
// digits after it fails the whole text.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist before they are read: in "%4" the size is 2, so 0 + 2 >= 2
        // rejects it.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

template <class T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character it can't use, so the end check is what
    // rejects "12x". Overflow of T arrives through ec.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Query parameters of the socket forms: db, user/username, pass/password.
std::optional<std::string> apply_query(std::string_view query, RedisEndpoint& ep) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        // Decoding comes after the split on '&' and '=', so an escaped %26 or %3D can be part of a
        // value. It also runs for unknown names, which are otherwise ignored, so a bad escape
        // there still fails the URL.
        auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
        if (!value) return "bad percent escape in the query";
        if (name == "db") {
            auto db = decimal<std::int64_t>(*value);
            if (!db || *db < 0) return "the database must be a non-negative number";
            ep.db = *db;
        } else if (name == "user" || name == "username") {
            ep.username = *value;
        } else if (name == "pass" || name == "password") {
            ep.password = *value;
        }
    }
    return std::nullopt;
}

// "user:password" before the '@'; either part may be empty, both percent-encoded.
std::optional<std::string> apply_userinfo(std::string_view userinfo, RedisEndpoint& ep) {
    // The first colon separates the two, so a password may hold further raw colons: "a:b:c" gives
    // user "a" and password "b:c".
    const auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return "bad percent escape in the user name";
    // An empty user name leaves the field untouched, so ":secret" sets the password alone.
    if (!user->empty()) ep.username = *user;
    if (colon != std::string_view::npos) {
        auto pass = percent_decode(userinfo.substr(colon + 1));
        if (!pass) return "bad percent escape in the password";
        ep.password = *pass;
    }
    return std::nullopt;
}

Parsed parse_socket(std::string_view rest) {
    // rest is everything after "scheme://": an optional authority (ignored unless it carries
    // credentials), then the absolute socket path, then an optional query.
    RedisEndpoint ep;
    // The query is cut off first so that a '/' inside it can't be taken for the start of the path.
    // "/run/r.sock?db=2" yields socket "/run/r.sock" and database 2.
    const auto q = rest.find('?');
    std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
    std::string_view before = rest.substr(0, q);
    const auto slash = before.find('/');
    if (slash == std::string_view::npos) return bad("a socket URL needs an absolute path");
    const std::string_view authority = before.substr(0, slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        if (auto why = apply_userinfo(authority.substr(0, at), ep)) return bad(*why);
    auto path = percent_decode(before.substr(slash));
    // A bare "/" has size 1 and counts as no path.
    if (!path || path->size() <= 1) return bad("a socket URL needs an absolute path");
    ep.socket = *path;
    if (auto why = apply_query(query, ep)) return bad(*why);
    return ep;
}

Parsed parse_tcp(std::string_view rest) {
    RedisEndpoint ep;
    const auto end_authority = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end_authority);
    std::string_view tail = end_authority == std::string_view::npos ? std::string_view{} : rest.substr(end_authority);
    // Searching from the right lets a password contain a raw '@'; a raw '/', '?' or '#' would
    // already have ended the authority and must be escaped.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        if (auto why = apply_userinfo(authority.substr(0, at), ep)) return bad(*why);
        authority = authority.substr(at + 1);
    }
    std::string_view port_text;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return bad("unclosed IPv6 address");
        // For "[::1]:6380" close is 4, so three characters, "::1", are kept and the brackets
        // dropped; describe() puts them back.
        ep.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return bad("unexpected text after the address");
            port_text = after.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        ep.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (ep.host.empty()) return bad("no host");
    if (ep.host.find_first_of(" \t\r\n") != std::string::npos) return bad("blank in the host");
    // With no port, or nothing after the colon, the endpoint keeps its default port.
    if (!port_text.empty()) {
        auto port = decimal<std::uint32_t>(port_text);
        if (!port || *port == 0 || *port > 65535) return bad("the port must be a number from 1 to 65535");
        ep.port = static_cast<std::uint16_t>(*port);
    }
    // The fragment goes before the query is looked for, so a '?' behind the '#' is not read as
    // one.
    if (const auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
    std::string_view query;
    if (const auto q = tail.find('?'); q != std::string_view::npos) {
        query = tail.substr(q + 1);
        tail = tail.substr(0, q);
    }
    // Whatever is left here starts with '/', since a tail that began with '?' or '#' has been cut
    // to nothing.
    if (!tail.empty()) {
        std::string_view db_text = tail.substr(1);  // drop the '/'
        if (!db_text.empty()) {
            auto db = decimal<std::int64_t>(db_text);
            if (!db || *db < 0) return bad("the database must be a non-negative number");
            ep.db = *db;
        }
    }
    if (auto why = apply_query(query, ep)) return bad(*why);
    return ep;
}

}  // namespace

// Credentials and the database number are left out of the result.
std::string RedisEndpoint::describe() const {
    if (socket) return *socket;
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

std::expected<RedisEndpoint, std::string> parse_redis_url(std::string_view url) {
    const auto sep = url.find("://");
    if (sep == std::string_view::npos) return bad();
    std::string scheme(url.substr(0, sep));
    // Schemes compare without regard to case; the ASCII-only mapping does not depend on the
    // locale.
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string_view rest = url.substr(sep + 3);
    // The TLS schemes get their own error instead of the general one for unknown schemes.
    if (scheme == "rediss" || scheme == "valkeys") return std::unexpected(std::string(kTlsRefused));
    if (scheme == "redis" || scheme == "valkey") return parse_tcp(rest);
    if (scheme == "redis+unix" || scheme == "valkey+unix" || scheme == "unix") return parse_socket(rest);
    return bad();
}

}  // namespace kestro::redis
