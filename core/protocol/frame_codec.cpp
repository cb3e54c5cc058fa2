/*
 * Reads and writes frames over a file descriptor. A read takes the header line first, decodes it
 * to learn the payload length, checks that length against the limit and only then takes the
 * payload; these steps must run in that order on one FrameReader, because its buffer may already
 * hold bytes of the payload or of later frames. A write checks the payload against the declared
 * length before the first byte goes out. Failures come back as ProtocolError values.
 */
#include "core/protocol/frame_codec.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/util/json_reader.hpp"

namespace kestro::protocol {

namespace {

ProtocolError io_error(int err) { return ProtocolError::Io{std::error_code(err, std::generic_category()).message()}; }

ProtocolError malformed(const QueueError& e) { return ProtocolError::MalformedHeader{decode_error_text(e)}; }

// The limit is checked here because read_payload allocates all n bytes at once, and n comes from
// the peer. A payload of exactly the limit is accepted.
ProtocolResult<Bytes> read_declared(FrameReader& reader, std::uint64_t n) {
    if (n > MAX_FRAME_PAYLOAD_BYTES) return std::unexpected(ProtocolError(ProtocolError::PayloadTooLarge{n}));
    return reader.read_payload(n);
}

// Sockets get MSG_NOSIGNAL so a closed peer is an error, not a SIGPIPE; pipes use plain writes.
bool is_socket(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Sends header, line feed and payload, carrying on after short writes until everything is out. An
// error may leave part of the frame on the stream.
ProtocolResult<void> write_all(int fd, std::string_view header, const Bytes& payload) {
    const bool sock = is_socket(fd);
    std::string head(header);
    head += '\n';
    // iovec has no const form, hence the cast; the payload is only read.
    iovec parts[2] = {{head.data(), head.size()},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
    int count = payload.empty() ? 1 : 2;
    iovec* iov = parts;
    while (count > 0) {
        ssize_t n = 0;
        if (sock) {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<std::size_t>(count);
            n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        } else {
            n = writev(fd, iov, count);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno));
        }
        auto left = static_cast<std::size_t>(n);
        // A call may write less than asked. With a 10-byte head and a 100-byte payload, n = 30
        // finishes the head, leaves 20, and moves the payload part on by 20 with 80 to go.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return {};
}

template <class Message>
ProtocolResult<void> write_frame(int fd, const Message& message, const Bytes& payload) {
    const std::uint64_t declared = frame_payload_len(message);
    // Comparing before writing keeps the stream intact on a mismatch: a wrong length would make
    // the peer take payload bytes for a header, or wait for bytes that never come.
    if (declared != payload.size())
        return std::unexpected(ProtocolError(ProtocolError::PayloadLengthMismatch{declared, payload.size()}));
    return write_all(fd, encode_header(message), payload);
}

// Only what a reader needs to step over a frame it cannot decode.
struct FramePreamble {
    std::string type;
    std::optional<std::uint64_t> payload_len;
};

Result<FramePreamble> decode_preamble(std::string_view header) {
    FramePreamble p;
    // Only the type is required; a missing payload_len stays empty and is later taken as 0.
    const json::Field fields[] = {{"type", true, &p.type}, {"payload_len", false, &p.payload_len}};
    KESTRO_TRY(json::read_object(header, fields));
    return p;
}

// Separates a known type with a bad header from an unknown type. A known type missing from this
// list would have its undecodable frames skipped instead of reported.
bool is_scheduler_type(std::string_view type) {
    return type == "hello_ack" || type == "job" || type == "job_steps" || type == "step_ack" || type == "cancel" ||
           type == "shutdown";
}

}  // namespace

ProtocolResult<void> FrameReader::await_readable() const {
    // With no deadline there is no poll, and the read that follows may block.
    if (!deadline_) return {};
    for (;;) {
        // Past the deadline the stream is still looked at once: what came in time is read.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        // Each wait is capped at 60 seconds, which also keeps the value within int, and the loop
        // recomputes what is left. Rounding up matters for the last fraction: 0.4 ms becomes 1 ms,
        // not a zero wait that would spin.
        const int r = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
        if (r > 0) return {};  // readable, or hung up: the read says which
        if (r < 0 && errno != EINTR) return std::unexpected(io_error(errno));
        // left was measured before the poll, so a wait that uses up the remaining time goes round
        // once more and polls with zero before giving up.
        if (r == 0 && left.count() <= 0) return std::unexpected(ProtocolError(ProtocolError::TimedOut{}));
    }
}

ProtocolResult<bool> FrameReader::fill() {
    // Whatever the buffer held is dropped, so call this only when begin_ equals end_, as both
    // callers do.
    begin_ = end_ = 0;
    for (;;) {
        if (auto ready = await_readable(); !ready) return std::unexpected(std::move(ready).error());
        const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
        if (n > 0) {
            end_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return std::unexpected(io_error(errno));
    }
}

ProtocolResult<std::string> FrameReader::read_header_line() {
    std::string line;
    for (;;) {
        if (begin_ == end_) {
            auto more = fill();
            if (!more) return std::unexpected(std::move(more).error());
            if (!*more) {
                // An end of stream before any header byte falls between frames and is PeerClosed;
                // after a partial header it is an Io error.
                if (line.empty()) return std::unexpected(ProtocolError(ProtocolError::PeerClosed{}));
                return std::unexpected(ProtocolError(ProtocolError::Io{"peer closed mid-header"}));
            }
        }
        // Never zero, since the loop leaves once the line reaches the limit. The line feed counts
        // too: a header may fill the limit exactly if its last byte is the line feed.
        const std::size_t room = MAX_FRAME_HEADER_BYTES - line.size();
        const std::size_t avail = std::min(end_ - begin_, room);
        const char* start = buffer_ + begin_;
        if (const void* nl = std::memchr(start, '\n', avail)) {
            const std::size_t take = static_cast<const char*>(nl) - start + 1;
            line.append(start, take);
            // Bytes after the line feed stay buffered for the payload or the next header.
            begin_ += take;
            return line;
        }
        line.append(start, avail);
        begin_ += avail;
        if (line.size() >= MAX_FRAME_HEADER_BYTES)
            return std::unexpected(ProtocolError(ProtocolError::HeaderTooLong{}));
    }
}

// Takes what is buffered first, then reads the rest straight into the result. With 300 bytes
// wanted and 200 buffered, the descriptor is asked for at most 100, so nothing of the next frame
// is taken. For n = 0 the descriptor is not touched.
ProtocolResult<Bytes> FrameReader::read_payload(std::uint64_t n) {
    Bytes out(static_cast<std::size_t>(n));
    std::size_t have = 0;
    const std::size_t buffered = std::min(end_ - begin_, out.size());
    if (buffered > 0) std::memcpy(out.data(), buffer_ + begin_, buffered);  // an empty vector has no data()
    begin_ += buffered;
    have = buffered;
    while (have < out.size()) {
        if (auto ready = await_readable(); !ready) return std::unexpected(std::move(ready).error());
        const ssize_t r = ::read(fd_, out.data() + have, out.size() - have);
        if (r > 0) {
            have += static_cast<std::size_t>(r);
        } else if (r == 0) {
            return std::unexpected(ProtocolError(ProtocolError::Io{"failed to fill whole buffer"}));
        } else if (errno != EINTR) {
            return std::unexpected(io_error(errno));
        }
    }
    return out;
}

// Passes the bytes through the fixed buffer, so a large payload costs no allocation. Refilling may
// read into the next frame, but those bytes stay buffered because take never exceeds n.
ProtocolResult<void> FrameReader::skip(std::uint64_t n) {
    while (n > 0) {
        if (begin_ == end_) {
            auto more = fill();
            if (!more) return std::unexpected(std::move(more).error());
            if (!*more) return std::unexpected(ProtocolError(ProtocolError::Io{"failed to fill whole buffer"}));
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - begin_));
        begin_ += take;
        n -= take;
    }
    return {};
}

// A header that does not decode ends the read with its payload still unread, so the next call
// would not start at a header.
ProtocolResult<ExecutorFrame> read_frame(FrameReader& reader) {
    auto line = reader.read_header_line();
    if (!line) return std::unexpected(std::move(line).error());
    auto message = decode_executor_message(*line);
    if (!message) return std::unexpected(malformed(message.error()));
    auto payload = read_declared(reader, frame_payload_len(*message));
    if (!payload) return std::unexpected(std::move(payload).error());
    return ExecutorFrame{std::move(*message), std::move(*payload)};
}

ProtocolResult<SchedulerRead> read_scheduler_frame(FrameReader& reader) {
    auto line = reader.read_header_line();
    if (!line) return std::unexpected(std::move(line).error());
    auto message = decode_scheduler_message(*line);
    if (!message) {
        // The full decode failed, so the line is read again for type and length alone. A bad
        // preamble or a known type reports the first decode error; anything else is treated as a
        // newer kind of frame and stepped over.
        auto preamble = decode_preamble(*line);
        if (!preamble || is_scheduler_type(preamble->type)) return std::unexpected(malformed(message.error()));
        const std::uint64_t n = preamble->payload_len.value_or(0);
        // The limit holds for skipped frames too, so an unknown type cannot make the reader drain
        // an arbitrary length.
        if (n > MAX_FRAME_PAYLOAD_BYTES) return std::unexpected(ProtocolError(ProtocolError::PayloadTooLarge{n}));
        auto skipped = reader.skip(n);
        if (!skipped) return std::unexpected(std::move(skipped).error());
        return Skipped{std::move(preamble->type)};
    }
    auto payload = read_declared(reader, frame_payload_len(*message));
    if (!payload) return std::unexpected(std::move(payload).error());
    return SchedulerFrame{std::move(*message), std::move(*payload)};
}

// Unlike read_scheduler_frame, an unknown type is an error here. Which scheduler message arrived
// is not checked: whatever decodes is returned.
ProtocolResult<SchedulerFrame> read_hello_ack_frame(FrameReader& reader) {
    auto line = reader.read_header_line();
    if (!line) return std::unexpected(std::move(line).error());
    auto message = decode_scheduler_message(*line);
    if (!message) return std::unexpected(malformed(message.error()));
    auto payload = read_declared(reader, frame_payload_len(*message));
    if (!payload) return std::unexpected(std::move(payload).error());
    return SchedulerFrame{std::move(*message), std::move(*payload)};
}

ProtocolResult<void> write_executor_frame_header(int fd, const ExecutorMessage& message, const Bytes& payload) {
    return write_frame(fd, message, payload);
}

ProtocolResult<void> write_scheduler_frame_header(int fd, const SchedulerMessage& message, const Bytes& payload) {
    return write_frame(fd, message, payload);
}

}  // namespace kestro::protocol
