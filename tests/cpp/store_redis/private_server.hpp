#pragma once
// A redis-server of the test's own, on a unix socket in a temp folder: for tests that read the
// server's own counters (no other test's commands reach it) or take the server away. It is shut
// down at the end of the test if it still runs.
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/storage/redis/redis_connection.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::redis::test_support {

class PrivateRedis {
public:
    PrivateRedis() {
        const std::string sock = dir_.file("r.sock");
        const std::string cmd =
            fmt::format("redis-server --port 0 --unixsocket {} --save '' --appendonly no --dir {} "
                        "--daemonize yes --logfile {} >/dev/null 2>&1",
                        sock, dir_.path().string(), dir_.file("log"));
        if (std::system(cmd.c_str()) != 0) return;
        auto endpoint = parse_redis_url("redis+unix://" + sock);
        if (!endpoint) return;
        endpoint_ = *endpoint;
        for (int i = 0; i < 200; ++i) {
            if (Connection::open(*endpoint_)) {
                url_ = "redis+unix://" + sock;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~PrivateRedis() {
        if (url_.empty()) return;
        if (auto c = Connection::open(*endpoint_)) (void)c->command({"SHUTDOWN", "NOSAVE"});
    }
    PrivateRedis(const PrivateRedis&) = delete;
    PrivateRedis& operator=(const PrivateRedis&) = delete;

    // Empty when redis-server could not be started.
    const std::string& url() const { return url_; }

    // Forgets the command counters of INFO commandstats.
    void reset_counters() const {
        if (auto c = Connection::open(*endpoint_)) (void)c->command({"CONFIG", "RESETSTAT"});
    }
    // Calls per command since the last reset, commands run by scripts included; the INFO and
    // CONFIG calls of these helpers are left out.
    std::map<std::string, long long> command_calls() const {
        std::map<std::string, long long> out;
        auto c = Connection::open(*endpoint_);
        if (!c) return out;
        auto r = c->command({"INFO", "commandstats"});
        if (!r || !r->is_string()) return out;
        std::size_t at = 0;
        while ((at = r->str.find("cmdstat_", at)) != std::string::npos) {
            const auto colon = r->str.find(':', at);
            const auto calls = r->str.find("calls=", colon);
            const std::string name = r->str.substr(at + 8, colon - at - 8);
            if (name != "info" && name != "config") out[name] = std::atoll(r->str.c_str() + calls + 6);
            at = colon;
        }
        return out;
    }
    // The bytes the server has sent its clients (INFO stats), this call's own reply included.
    long long output_bytes() const { return stats_field("total_net_output_bytes:"); }
    // The bytes the server has read from its clients, this call's own request included.
    long long input_bytes() const { return stats_field("total_net_input_bytes:"); }
    long long total_calls() const {
        long long n = 0;
        for (const auto& [_, calls] : command_calls()) n += calls;
        return n;
    }

private:
    long long stats_field(std::string_view field) const {
        auto c = Connection::open(*endpoint_);
        if (!c) return -1;
        auto r = c->command({"INFO", "stats"});
        if (!r || !r->is_string()) return -1;
        const auto at = r->str.find(field);
        return at == std::string::npos ? -1 : std::atoll(r->str.c_str() + at + field.size());
    }

    kestro::test::TempDir dir_;
    std::optional<RedisEndpoint> endpoint_;
    std::string url_;
};

}  // namespace kestro::redis::test_support
