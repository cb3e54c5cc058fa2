#pragma once
// Frames on a byte stream: a header line of compact JSON, then exactly the payload it declares.
// Readers enforce the header and payload limits before buffering and never resynchronise: after a
// ProtocolError the stream position is undefined and the caller stops reading that connection.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/model/bytes.hpp"
#include "core/protocol/messages.hpp"
#include "core/protocol/protocol_error.hpp"

namespace kestro::protocol {

// A buffered reader over a file descriptor (a pipe or a socket); it does not own the descriptor.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Up to and including the line feed, within MAX_FRAME_HEADER_BYTES.
    ProtocolResult<std::string> read_header_line();
    // Exactly n bytes (n already checked against the limit by the caller).
    ProtocolResult<Bytes> read_payload(std::uint64_t n);
    // Reads and drops n bytes.
    ProtocolResult<void> skip(std::uint64_t n);

    // While set, a read that finds nothing by this instant fails (TimedOut) instead of blocking on:
    // a peer that never writes, or another process holding the stream open, cannot hold the caller.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    // Bytes read from the descriptor and not yet taken.
    bool buffered() const { return begin_ != end_; }

private:
    // Refills the buffer; false at the end of the stream.
    ProtocolResult<bool> fill();
    // Waits until the descriptor can be read, up to the deadline when one is set.
    ProtocolResult<void> await_readable() const;

    int fd_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    char buffer_[8192];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// A frame of a type this side does not know, read past whole.
struct Skipped {
    std::string type;
};
using SchedulerRead = std::variant<SchedulerFrame, Skipped>;

// The prefork parent's reader of its children: every decode fault is MalformedHeader.
ProtocolResult<ExecutorFrame> read_frame(FrameReader& reader);
// The attached executor's reader: frames of a type it does not know are read past and reported.
ProtocolResult<SchedulerRead> read_scheduler_frame(FrameReader& reader);
// The first frame of an attach: nothing is skipped.
ProtocolResult<SchedulerFrame> read_hello_ack_frame(FrameReader& reader);

// Header, line feed and payload in one go. The payload must be exactly the declared length;
// otherwise nothing is written. Writers check no limits.
ProtocolResult<void> write_executor_frame_header(int fd, const ExecutorMessage& message, const Bytes& payload);
ProtocolResult<void> write_scheduler_frame_header(int fd, const SchedulerMessage& message, const Bytes& payload);

}  // namespace kestro::protocol
