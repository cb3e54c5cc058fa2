#pragma once
// Where a Redis store lives, read from its URL. Seven schemes: redis, valkey (TCP), redis+unix,
// valkey+unix, unix (a socket path), and rediss, valkeys, which are refused: this build speaks no TLS.
// The parser never echoes the URL in its errors, since it may carry a password.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/queue_error.hpp"

namespace kestro::redis {

struct RedisEndpoint {
    std::string host;                  // TCP host (brackets of an IPv6 literal removed); empty for a socket
    std::uint16_t port = 6379;
    std::optional<std::string> socket;  // Unix socket path
    std::int64_t db = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;

    // host:port or the socket path; never the credentials.
    std::string describe() const;
};

inline constexpr std::string_view kUrlDidNotParse = "Redis URL did not parse";
inline constexpr std::string_view kTlsRefused = "can't connect with TLS, the feature is not enabled";

// The endpoint, or the client's error text (kUrlDidNotParse, kTlsRefused or a more precise reason).
std::expected<RedisEndpoint, std::string> parse_redis_url(std::string_view url);

}  // namespace kestro::redis
