#pragma once
// Where an attached executor finds its scheduler, and the connected socket it talks over. Nothing
// here speaks the protocol: the frames are core/protocol.
//
// Every descriptor made here is close-on-exec, so the executor's Python children never inherit the
// link, and frame writes use MSG_NOSIGNAL (core/protocol), so a peer that went away is an error
// rather than a SIGPIPE.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/protocol/frame_codec.hpp"
#include "core/worker/unique_fd.hpp"

namespace kestro::worker {

// An input/output failure of parsing, connecting or socket control; `message` is what users see.
struct IoError {
    std::string message;
};
template <class T>
using IoResult = std::expected<T, IoError>;

struct AttachAddress {
    struct Tcp {
        std::string host_port;  // host, IPv4 literal or [IPv6] literal, a colon, the port; resolved on connect
    };
    struct Unix {
        std::string path;
    };
    std::variant<Tcp, Unix> kind;

    // "unix:{path}" or "tcp://{host:port}", for every message that names the address.
    std::string display() const;
    bool operator==(const AttachAddress&) const = default;
};

IoResult<AttachAddress> parse_attach_address(std::string_view text);

// The reading side of a split stream: its own descriptor behind an 8 KiB frame reader.
class AttachReader {
public:
    explicit AttachReader(UniqueFd fd) : fd_(std::move(fd)), reader_(std::make_unique<protocol::FrameReader>(fd_.get())) {}
    protocol::FrameReader& frames() { return *reader_; }

private:
    UniqueFd fd_;
    std::unique_ptr<protocol::FrameReader> reader_;
};

// Timeouts and shutdown of a split stream, on a descriptor of their own; they act on the one socket
// that every part shares.
class AttachControl {
public:
    explicit AttachControl(UniqueFd fd) : fd_(std::move(fd)) {}
    // No duration removes the timeout; zero is refused and changes nothing.
    IoResult<void> set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) const;
    IoResult<void> set_write_timeout(std::optional<std::chrono::nanoseconds> timeout) const;
    // Reads on any part then see the end of the stream and writes fail; descriptors stay open.
    void shutdown() const;

private:
    UniqueFd fd_;
};

struct AttachStreamParts {
    AttachReader reader;
    UniqueFd writer;  // the connected descriptor; frames are written whole on it
    AttachControl control;
};

class AttachStream {
public:
    enum class Family { Tcp, Unix };
    AttachStream(UniqueFd fd, Family family) : fd_(std::move(fd)), family_(family) {}

    // "tcp:{addr}:{port}" / "unix:{path}", "tcp:unknown" / "unix:unnamed" when it cannot be read.
    std::string peer_label() const;
    // Consumes the stream; on failure every descriptor, the connected one included, is closed.
    IoResult<AttachStreamParts> split() &&;

    int fd() const { return fd_.get(); }

private:
    UniqueFd fd_;
    Family family_;
};

// Each TCP attempt is bounded by connect_timeout; a Unix-domain connect has no bound of its own.
IoResult<AttachStream> connect_attach_address(const AttachAddress& address, std::chrono::nanoseconds connect_timeout);

}  // namespace kestro::worker
