/*
 * Leads from an address text to a ready connection by dialling and exchanging one hello for one
 * hello_ack. attach() parses and connects, then gives the stream to handshake(), which splits it,
 * sets the time limits, sends, and checks the reply before passing the parts on. handshake() keeps
 * the kinds of failure apart in AttachError, and attach() flattens them into one text. Nothing is
 * retried, and the stream and config are taken by value, so another attempt needs new ones.
 */
#include "core/worker/attach_handshake.hpp"

#include <algorithm>

#include "core/protocol/frame_codec.hpp"
#include "core/util/log.hpp"
#include "core/util/uuid.hpp"

namespace kestro::worker {

ExecutorConfig ExecutorConfig::make(std::string sdk, std::string version) {
    ExecutorConfig config;
    // Must come before sdk is moved away below; with sdk "python" the id starts with
    // python-executor-.
    config.executor_id = sdk + "-executor-" + uuid_v7();
    config.sdk = std::move(sdk);
    config.version = std::move(version);
    return config;
}

std::string AttachError::message() const {
    if (const auto* t = std::get_if<Transport>(&kind)) return fmt::format("attach transport failed: {}", t->error.message);
    if (const auto* p = std::get_if<Protocol>(&kind)) return p->error.message();
    // Refused is what remains after the two tests, so a new alternative in kind needs its own
    // branch above or it would be reported as a refusal.
    return "the scheduler refused the attach (check the attach token)";
}

bool has_side_channel_capability(const std::vector<std::string>& capabilities) {
    return std::ranges::find(capabilities, protocol::CAP_SIDE_CHANNEL) != capabilities.end();
}

namespace executor {

std::expected<AttachConnection, AttachError> handshake(AttachStream stream, ExecutorConfig config) {
    using Fail = std::unexpected<AttachError>;
    // Read while the stream still holds its descriptor, which split() takes away.
    std::string peer = stream.peer_label();
    auto parts = std::move(stream).split();
    if (!parts) return Fail(AttachError{AttachError::Transport{std::move(parts.error())}});
    // Both limits are set before the first byte, since a blocking receive could otherwise wait
    // without end for a silent scheduler. The write limit stays in force after the attach; the
    // read limit is lifted below.
    if (auto r = parts->control.set_write_timeout(config.write_timeout); !r)
        return Fail(AttachError{AttachError::Transport{std::move(r.error())}});
    if (auto r = parts->control.set_read_timeout(config.handshake_timeout); !r)
        return Fail(AttachError{AttachError::Transport{std::move(r.error())}});

    protocol::executor::Hello hello;
    hello.executor_id = config.executor_id;
    hello.sdk = config.sdk;
    hello.version = config.version;
    hello.tasks = config.tasks;
    hello.slots = config.slots;
    hello.protocol_version = protocol::WORKER_PROTOCOL_VERSION;
    hello.capabilities = config.capabilities;
    // The lease capability is announced whatever the caller listed, and not twice if it is already
    // there. Only the hello gets the addition; config.capabilities is handed back as given.
    if (std::ranges::find(hello.capabilities, protocol::CAP_LEASE) == hello.capabilities.end())
        hello.capabilities.emplace_back(protocol::CAP_LEASE);
    hello.token = config.token;
    if (auto r = protocol::write_executor_frame_header(parts->writer.get(), hello, {}); !r)
        return Fail(AttachError{AttachError::Protocol{std::move(r.error())}});

    auto frame = protocol::read_hello_ack_frame(parts->reader.frames());
    if (!frame) {
        // Closing without an answer is how a scheduler refuses an attach, a wrong token included.
        if (frame.error().is<protocol::ProtocolError::PeerClosed>()) return Fail(AttachError{AttachError::Refused{}});
        return Fail(AttachError{AttachError::Protocol{std::move(frame.error())}});
    }
    // Points into frame, which must therefore outlive it; the scheduler's id and capabilities are
    // moved out through it at the end.
    auto* ack = std::get_if<protocol::scheduler::HelloAck>(&frame->message);
    if (ack == nullptr)
        return Fail(AttachError{AttachError::Protocol{protocol::ProtocolError::UnexpectedFrame{"hello_ack"}}});
    // The versions must be equal; a newer scheduler is turned down just like an older one.
    if (ack->protocol_version != protocol::WORKER_PROTOCOL_VERSION)
        return Fail(AttachError{AttachError::Protocol{
            protocol::ProtocolError::VersionMismatch{protocol::WORKER_PROTOCOL_VERSION, ack->protocol_version}}});
    // Without this, the handshake limit would also cut off reads made after the attach.
    if (auto r = parts->control.set_read_timeout(std::nullopt); !r)
        return Fail(AttachError{AttachError::Transport{std::move(r.error())}});

    // Logging comes before the return, which moves the peer, the scheduler's id and the config
    // away.
    LOG_INFO(log::kExecutor, "[kestro] executor {} attached to scheduler {} at {} with {} slot(s)", config.executor_id,
             ack->scheduler_id, peer, config.slots);
    if (!has_side_channel_capability(ack->capabilities))
        LOG_INFO(log::kExecutor,
                 "[kestro] scheduler {} advertises no side-channel; progress and task logs from tasks on executor {} "
                 "will be dropped",
                 ack->scheduler_id, config.executor_id);
    return AttachConnection{std::move(parts->reader), std::move(parts->writer), std::move(parts->control),
                            std::move(peer),          std::move(ack->scheduler_id), std::move(ack->capabilities),
                            std::move(config)};
}

std::expected<AttachConnection, std::string> attach(std::string_view address_text, ExecutorConfig config) {
    auto address = parse_attach_address(address_text);
    if (!address) return std::unexpected(std::move(address.error().message));
    auto stream = connect_attach_address(*address, std::chrono::seconds(10));
    if (!stream)
        return std::unexpected(
            fmt::format("could not reach the scheduler at {}: {}", address->display(), stream.error().message));
    auto connection = handshake(std::move(*stream), std::move(config));
    if (!connection) {
        if (std::holds_alternative<AttachError::Refused>(connection.error().kind)) return std::unexpected(connection.error().message());
        return std::unexpected(fmt::format("could not attach to {}: {}", address->display(), connection.error().message()));
    }
    return std::move(*connection);
}

}  // namespace executor

}  // namespace kestro::worker
