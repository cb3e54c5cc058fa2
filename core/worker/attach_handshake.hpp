#pragma once
// Attaching: parse and connect the address, send the hello, read the hello_ack. Only a successful
// attach lets the Executor build its pool, so a bad token or an unreachable scheduler is reported
// before anything else exists.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/protocol/protocol_error.hpp"
#include "core/worker/attach_address.hpp"

namespace kestro::worker {

struct ExecutorConfig {
    std::string executor_id;
    std::string sdk;
    std::string version;
    std::vector<std::string> tasks;
    std::vector<std::string> capabilities;
    std::optional<std::string> token;  // a secret: never logged, never put in an error text
    std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(5);
    std::chrono::nanoseconds shutdown_budget = std::chrono::seconds(30);
    std::chrono::nanoseconds step_ack_timeout = std::chrono::seconds(30);
    std::uint64_t task_log_capacity = 4096;
    std::uint32_t slots = 1;

    // Defaults, with a fresh id "{sdk}-executor-{uuid v7}".
    static ExecutorConfig make(std::string sdk, std::string version);
};

struct AttachError {
    struct Transport {
        IoError error;
    };
    struct Protocol {
        protocol::ProtocolError error;
    };
    struct Refused {};
    std::variant<Transport, Protocol, Refused> kind;

    std::string message() const;
};

struct AttachConnection {
    AttachReader reader;
    UniqueFd writer;
    AttachControl control;
    std::string peer;
    std::string scheduler_id;
    std::vector<std::string> scheduler_capabilities;
    ExecutorConfig config;
};

bool has_side_channel_capability(const std::vector<std::string>& capabilities);

namespace executor {

// Sends one frame and reads at most one; every descriptor is closed on failure.
std::expected<AttachConnection, AttachError> handshake(AttachStream stream, ExecutorConfig config);

// Parse, connect (10 s per TCP attempt) and handshake; the error is the text that reaches Python.
std::expected<AttachConnection, std::string> attach(std::string_view address, ExecutorConfig config);

}  // namespace executor

}  // namespace kestro::worker
