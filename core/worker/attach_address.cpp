/*
 * Turns an address text into a connected, blocking socket, and that socket into three separately
 * owned descriptors. parse_attach_address only sorts the text into a Unix path or a host:port; the
 * port range and the host are checked when connect_attach_address resolves and dials. peer_label()
 * has to be called before split(), which takes the descriptor out of the stream. Failures travel
 * as IoError values, and the owning handles close whatever was opened before an early return.
 */
#include "core/worker/attach_address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kestro::worker {

namespace {

IoError os_error(int err) { return IoError{fmt::format("{} (os error {})", std::strerror(err), err)}; }

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at text[i] and its length in bytes; invalid bytes count as one non-space unit.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The leading bits of the first byte give the length: 110 means 2 bytes, 1110 means 3 and
    // 11110 means 4. A stray continuation byte gets 0 and is treated as invalid.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // The size test keeps the loop below inside text when a sequence is cut off at the end.
    if (len == 0 || i + len > text.size()) return {0xFFFD, 1};
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // Each continuation byte adds six bits: E2 80 83 goes from 0x02 to 0x80 to 0x2003, a space
    // three bytes long.
    for (std::size_t k = 1; k < len; ++k) {
        const auto cont = static_cast<unsigned char>(text[i + k]);
        if ((cont >> 6) != 0x2) return {0xFFFD, 1};
        c = (c << 6) | (cont & 0x3F);
    }
    return {c, len};
}

// The result is a view into the caller's text and lives no longer than it. If everything is white
// space, begin reaches the end and the view is empty.
std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, len] = decode_at(text, begin);
        if (!is_unicode_space(c)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;  // back up to the first byte of the last code point
        while (start > begin && (static_cast<unsigned char>(text[start]) >> 6) == 0x2 && end - start < 4) --start;
        auto [c, len] = decode_at(text, start);
        // The decoded character must reach exactly to end. With a space followed by a stray 0x80,
        // start backs up to the space, whose length of 1 falls short, so trimming stops and the
        // malformed tail is kept.
        if (start + len != end || !is_unicode_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// No duration sends a zero timeval, which the kernel takes as no limit; a zero duration is
// therefore refused, as it would mean the opposite of what it says. 1.5 s becomes 1 s and 500000
// µs, while 300 ns is raised to 1 µs.
IoResult<void> set_timeout(int fd, int option, std::optional<std::chrono::nanoseconds> timeout) {
    timeval tv{0, 0};
    if (timeout) {
        if (timeout->count() == 0) return std::unexpected(IoError{"cannot set a 0 duration timeout"});
        if (timeout->count() < 0) return std::unexpected(IoError{"cannot set a negative duration timeout"});
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*timeout - secs).count();
        if (secs.count() == 0 && micros == 0) micros = 1;  // below a microsecond still means a timeout
        tv.tv_sec = static_cast<time_t>(secs.count());
        tv.tv_usec = static_cast<suseconds_t>(micros);
    }
    if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(os_error(errno));
    return {};
}

// The copy refers to the same open socket, so options set through one descriptor hold for the
// other, yet each is closed on its own.
IoResult<UniqueFd> duplicate(int fd) {
    // The lowest free number of 3 or above, never one of the standard streams.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return std::unexpected(os_error(errno));
    return UniqueFd(copy);
}

IoResult<AttachStream> connect_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The kernel would end the path at an inner null and look for a different, shorter one.
    if (path.find('\0') != std::string::npos) return std::unexpected(IoError{"paths must not contain interior null bytes"});
    // The strict bound leaves one byte for the terminating null, which the zeroed addr already
    // holds after the copied path.
    if (path.size() >= sizeof addr.sun_path) return std::unexpected(IoError{"path must be shorter than SUN_LEN"});
    std::memcpy(addr.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(os_error(errno));
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(os_error(errno));
    return AttachStream(std::move(fd), AttachStream::Family::Unix);
}

// One non-blocking connect bounded by the timeout; the socket is blocking again on success.
IoResult<UniqueFd> connect_one(const addrinfo& ai, std::chrono::nanoseconds timeout) {
    // Non-blocking, so that the poll below and not the system's own connect limit decides how long
    // to wait.
    UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return std::unexpected(os_error(errno));
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        // An interrupted connect carries on in the background, so EINTR is handled like
        // EINPROGRESS and poll picks up the outcome.
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(os_error(errno));
        // A fixed end point means that interrupted polls do not lengthen the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::unexpected(IoError{"connection timed out"});
            pollfd p{fd.get(), POLLOUT, 0};
            // Adding 1 makes up for the truncation above: with 2.7 ms left the count is 2 and poll
            // waits up to 3. The cap keeps a very long timeout within int; when poll returns 0,
            // the loop goes round and checks the deadline again.
            const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_error(errno));
            if (n == 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            // Being writable only shows that the attempt has ended; SO_ERROR tells how, with 0 for
            // connected.
            if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return std::unexpected(os_error(errno));
            if (err != 0) return std::unexpected(os_error(err));
            break;
        }
    }
    // The send and receive timeouts set later act only on blocking calls, so the flag must go. It
    // belongs to the open socket, so the copies made by split() are blocking too.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(os_error(errno));
    return fd;
}

// Tries the addresses in the resolver's order until one connects. Each gets the full timeout, so
// three silent addresses at 10 s take about 30 s. When none connects, the error of the last
// attempt is returned.
IoResult<AttachStream> connect_tcp(const std::string& text, std::chrono::nanoseconds timeout) {
    const auto invalid = [&](std::string_view why) {
        return std::unexpected(IoError{fmt::format("'{}' is not a valid host:port: {}", text, why)});
    };
    // Splitting at the last colon leaves those of an IPv6 literal in the host: [::1]:7000 gives
    // host ::1, once the brackets are removed, and port 7000.
    const auto colon = text.rfind(':');
    std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // The length and digit tests come first, so std::stoul sees one to five digits and cannot
    // throw; 99999 gets as far as the range test and is refused there.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535)
        return invalid("invalid port value");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return invalid(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    // Frees the resolver's list on every way out, including the returns inside the loop.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    std::optional<IoError> last;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        auto fd = connect_one(*ai, timeout);
        if (!fd) {
            last = std::move(fd.error());
            continue;
        }
        const int one = 1;
        // Turns off the delay that holds back small writes while earlier data is unacknowledged. A
        // failure here returns at once, without trying the remaining addresses.
        if (setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return std::unexpected(os_error(errno));
        return AttachStream(std::move(*fd), AttachStream::Family::Tcp);
    }
    if (last) return std::unexpected(std::move(*last));
    return std::unexpected(IoError{fmt::format("'{}' resolved to no address", text)});
}

}  // namespace

std::string AttachAddress::display() const {
    if (const auto* unix_path = std::get_if<Unix>(&kind)) return "unix:" + unix_path->path;
    return "tcp://" + std::get<Tcp>(kind).host_port;
}

IoResult<AttachAddress> parse_attach_address(std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) return std::unexpected(IoError{"an attach address must not be empty"});
    if (trimmed.starts_with("unix:")) {
        const auto path = trimmed.substr(5);
        if (path.empty())
            return std::unexpected(IoError{"a unix attach address needs a socket path, e.g. unix:/run/kestro.sock"});
        return AttachAddress{AttachAddress::Unix{std::string(path)}};
    }
    std::string candidate(trimmed.starts_with("tcp://") ? trimmed.substr(6) : trimmed);
    if (candidate.starts_with(':')) candidate.replace(0, 1, "127.0.0.1:");
    if (candidate.find(':') == std::string::npos)
        return std::unexpected(IoError{fmt::format(
            "'{}' has no port \u2014 an attach address looks like host:port or unix:/run/kestro.sock", trimmed)});
    // Beyond the presence of a colon nothing is checked yet, so a port such as 70000 is accepted
    // here and refused on connect.
    return AttachAddress{AttachAddress::Tcp{std::move(candidate)}};
}

IoResult<AttachStream> connect_attach_address(const AttachAddress& address, std::chrono::nanoseconds connect_timeout) {
    if (const auto* unix_path = std::get_if<AttachAddress::Unix>(&address.kind)) return connect_unix(unix_path->path);
    return connect_tcp(std::get<AttachAddress::Tcp>(address.kind).host_port, connect_timeout);
}

// Asks the kernel who is at the other end, so for TCP the label shows the numeric address reached
// and not the host name that was dialled. A failed lookup gives a fixed label, never an error.
std::string AttachStream::peer_label() const {
    sockaddr_storage storage{};
    socklen_t len = sizeof storage;
    const bool ok = ::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &len) == 0;
    if (family_ == Family::Unix) {
        const auto* un = reinterpret_cast<const sockaddr_un*>(&storage);
        // The kernel reports how much of the address it filled in, and that bounds the search for
        // the terminating null. No room at all means a peer without a path.
        const auto path_room = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
        if (!ok || storage.ss_family != AF_UNIX || path_room == 0 || un->sun_path[0] == '\0') return "unix:unnamed";
        return fmt::format("unix:{}", std::string_view(un->sun_path, strnlen(un->sun_path, path_room)));
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (ok && storage.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            return fmt::format("tcp:{}:{}", text, ntohs(in->sin_port));
    } else if (ok && storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
        if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
            return fmt::format("tcp:[{}]:{}", text, ntohs(in6->sin6_port));
    }
    return "tcp:unknown";
}

// The original descriptor becomes the writer, while the reader and the control get copies. Each
// part can then be closed alone, and the connection stays open until the last descriptor is closed
// or shutdown() is called.
IoResult<AttachStreamParts> AttachStream::split() && {
    UniqueFd connected = std::move(fd_);  // closed with the copies on any failure
    auto for_reader = duplicate(connected.get());
    if (!for_reader) return std::unexpected(std::move(for_reader.error()));
    auto for_control = duplicate(connected.get());
    if (!for_control) return std::unexpected(std::move(for_control.error()));
    return AttachStreamParts{AttachReader(std::move(*for_reader)), std::move(connected), AttachControl(std::move(*for_control))};
}

// Although set through the control's own descriptor, the limit is stored on the socket and so
// governs what the reader receives.
IoResult<void> AttachControl::set_read_timeout(std::optional<std::chrono::nanoseconds> timeout) const {
    return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

IoResult<void> AttachControl::set_write_timeout(std::optional<std::chrono::nanoseconds> timeout) const {
    return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

// Closing one descriptor would leave the others connected; this ends the connection for all of
// them and wakes a thread blocked in a read.
void AttachControl::shutdown() const { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace kestro::worker
