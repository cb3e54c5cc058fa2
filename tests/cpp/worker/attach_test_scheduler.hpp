/*
 * Plays the scheduler for the attach tests, so the executor under test talks over real sockets. A
 * listener binds a Unix path or a free loopback port and gives out an address that the attach code
 * can parse; once the executor connects, accept yields a descriptor that the scheduler's end takes
 * over to read executor frames and write scheduler frames or raw bytes. Reading and writing share
 * that one descriptor, so closing it ends both. Log capture stands apart: it replaces the
 * process-wide log sink while it lives, which lets tests count what the executor reports.
 */
#pragma once
// A small scheduler for attach tests: a listening socket (Unix or TCP) and the scheduler's end of
// one connection, speaking the protocol with the real frame codec.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/protocol/frame_codec.hpp"
#include "core/util/log.hpp"
#include "core/worker/unique_fd.hpp"

namespace kestro::worker::attach_test {

class TestListener {
public:
    // The path must not exist yet, because bind refuses a name that is already present in the file
    // system; a fresh temporary directory meets that.
    static TestListener unix_socket(const std::string& path) {
        TestListener l;
        l.fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The structure starts zeroed and the copy leaves its last byte alone, so the path stays
        // null-terminated.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd_.get(), 8) != 0)
            throw std::runtime_error("unix listen failed");
        l.address_ = "unix:" + path;
        return l;
    }
    static TestListener tcp() {
        TestListener l;
        l.fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port is still 0 from the zeroed structure, so the kernel picks a free one at bind,
        // and getsockname then writes the chosen port back into addr.
        if (::bind(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l.fd_.get(), 8) != 0 ||
            ::getsockname(l.fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("tcp listen failed");
        l.port_ = ntohs(addr.sin_port);
        l.address_ = "127.0.0.1:" + std::to_string(l.port_);
        return l;
    }

    const std::string& address() const { return address_; }
    int port() const { return port_; }

    // The next connection, or an empty fd after 20 s.
    UniqueFd accept() const {
        // Polling first bounds the wait, so an executor that never connects makes the test fail
        // instead of hang.
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) return UniqueFd();
        // Accepted sockets do not inherit close-on-exec from the listener, so it is asked for
        // again.
        return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    UniqueFd fd_;
    std::string address_;
    int port_ = 0;
};

// The scheduler's end of one attach.
class SchedulerEnd {
public:
    // The reader gets the raw descriptor number while fd_ keeps the ownership. fd_ is declared
    // first and so is initialised before the reader uses it.
    explicit SchedulerEnd(UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get()) {}

    // The raw header line (without its line feed) and the decoded frame.
    struct Read {
        std::string header;
        protocol::ExecutorFrame frame;
    };
    // The payload length is known only from the decoded header, and the payload is always
    // consumed, so the next call starts at a header line again.
    protocol::ProtocolResult<Read> read() {
        auto line = reader_.read_header_line();
        if (!line) return std::unexpected(line.error());
        std::string header = line->substr(0, line->size() - 1);
        auto message = protocol::decode_executor_message(header);
        if (!message) return std::unexpected(protocol::ProtocolError::MalformedHeader{"test decode"});
        auto payload = reader_.read_payload(protocol::frame_payload_len(*message));
        if (!payload) return std::unexpected(payload.error());
        return Read{std::move(header), protocol::ExecutorFrame{std::move(*message), std::move(*payload)}};
    }
    // The next frame that is not a heartbeat.
    protocol::ProtocolResult<Read> read_skipping_heartbeats() {
        while (true) {
            auto r = read();
            // An error is returned as well, so a closed link ends the loop.
            if (!r || !std::holds_alternative<protocol::executor::Heartbeat>(r->frame.message)) return r;
        }
    }
    bool send(const protocol::SchedulerMessage& message, const Bytes& payload = {}) {
        return protocol::write_scheduler_frame_header(fd_.get(), message, payload).has_value();
    }
    bool send_raw(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a
        // SIGPIPE that would kill the test process.
        return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool ack(std::vector<std::string> capabilities = {"steps", "side_channel"}, std::uint32_t version = 1) {
        return send(protocol::scheduler::HelloAck{"sched-1", version, std::move(capabilities)});
    }
    // The executor sees the end of the stream; this object can neither read nor send afterwards.
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    protocol::FrameReader reader_;
};

// Collects log lines of one target while alive.
class LogLines {
public:
    explicit LogLines(std::string_view target) : target_(target) {
        log::set_max_level(log::Level::Debug);
        // The sink captures this, so the object must stay where it was created. Executor threads
        // log too, so the list is guarded by the mutex, while target_ is never changed after
        // construction and is compared without it.
        previous_ = log::set_sink([this](const log::Record& r) {
            if (r.target != target_) return;
            std::lock_guard lock(mutex_);
            lines_.emplace_back(r.message);
        });
    }
    // Puts back the sink that was found at construction, so collectors that overlap must end in
    // the reverse order of their creation.
    ~LogLines() { log::set_sink(std::move(previous_)); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        // A copy, so callers can walk the lines while other threads keep logging.
        return lines_;
    }
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        // Counts the lines that contain the text, adding 1 for each, however often the text occurs
        // within a line.
        for (const auto& l : lines()) n += l.find(needle) != std::string::npos;
        return n;
    }

private:
    std::string target_;
    log::Sink previous_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace kestro::worker::attach_test
