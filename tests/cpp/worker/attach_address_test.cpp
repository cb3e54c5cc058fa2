// Attach address parsing and display, connecting over Unix and TCP sockets, and the stream's parts.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/worker/attach_address.hpp"
#include "tests/cpp/support/test_env.hpp"
#include "tests/cpp/worker/attach_test_scheduler.hpp"

namespace kestro::worker {
namespace {

using namespace std::chrono_literals;

TEST(AttachAddress, ParsesAndDisplays) {
    struct Case {
        std::string text;
        std::string display;
    };
    const std::vector<Case> cases = {
        {"  unix:/run/k.sock \t", "unix:/run/k.sock"},
        {"unix: /a b", "unix: /a b"},  // a blank after the prefix belongs to the path
        {":7000", "tcp://127.0.0.1:7000"},
        {"tcp://:7000", "tcp://127.0.0.1:7000"},
        {"host:80", "tcp://host:80"},
        {"tcp://host:80", "tcp://host:80"},
        {"host:", "tcp://host:"},
        {"[::1]:9000", "tcp://[::1]:9000"},
        {"UNIX:/x", "tcp://UNIX:/x"},  // the prefix is lower-case only
        {"\u3000\u00a0example.org:1\u2003", "tcp://example.org:1"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_attach_address(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message;
        EXPECT_EQ(parsed->display(), c.display) << c.text;
    }
}

// Parsing refuses only blank input, a unix address without a path and a TCP address without a
// colon for the port. The message quotes the trimmed text, so " localhost " is reported as
// 'localhost'.
TEST(AttachAddress, RefusesWithFixedMessages) {
    const std::string no_port = " has no port \u2014 an attach address looks like host:port or unix:/run/kestro.sock";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "an attach address must not be empty"},
        {" \t\n\u2028", "an attach address must not be empty"},
        {"unix:", "a unix attach address needs a socket path, e.g. unix:/run/kestro.sock"},
        {"unix", "'unix'" + no_port},
        {"tcp://", "'tcp://'" + no_port},
        {" localhost ", "'localhost'" + no_port},
    };
    for (const auto& [text, message] : cases) {
        auto parsed = parse_attach_address(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message, message);
    }
}

TEST(AttachConnect, UnixAndTcpReachAListenerAndNameThePeer) {
    kestro::test::TempDir dir;
    const auto unix_listener = attach_test::TestListener::unix_socket(dir.file("s.sock"));
    const auto tcp_listener = attach_test::TestListener::tcp();
    for (const auto* listener : {&unix_listener, &tcp_listener}) {
        auto address = parse_attach_address(listener->address());
        ASSERT_TRUE(address);
        // The connect completes before accept is called because the kernel queues the connection
        // in the listen backlog, so one thread can play both sides.
        auto stream = connect_attach_address(*address, 10s);
        ASSERT_TRUE(stream) << stream.error().message;
        auto accepted = listener->accept();
        ASSERT_TRUE(accepted);
        // Close-on-exec keeps a program started from this process from inheriting the link to the
        // scheduler.
        EXPECT_NE(fcntl(stream->fd(), F_GETFD) & FD_CLOEXEC, 0);
        if (listener == &unix_listener)
            EXPECT_EQ(stream->peer_label(), "unix:" + dir.file("s.sock"));
        else
            EXPECT_EQ(stream->peer_label(), "tcp:127.0.0.1:" + std::to_string(tcp_listener.port()));
    }
}

TEST(AttachConnect, FailuresCarryThePlatformOrResolverError) {
    kestro::test::TempDir dir;
    // Nothing was ever bound to this path in the fresh directory, so the address parses and the
    // failure comes from the connect itself.
    auto missing = connect_attach_address(*parse_attach_address("unix:" + dir.file("nobody.sock")), 10s);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos) << missing.error().message;

    // A port nobody listens on: bind one, learn it, close it.
    int port;
    {
        const auto l = attach_test::TestListener::tcp();
        port = l.port();
    }
    auto refused = connect_attach_address(*parse_attach_address("127.0.0.1:" + std::to_string(port)), 10s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("Connection refused"), std::string::npos) << refused.error().message;

    for (const std::string text : {"127.0.0.1:99999", "127.0.0.1:", "127.0.0.1:http"}) {
        auto bad = connect_attach_address(*parse_attach_address(text), 10s);
        ASSERT_FALSE(bad) << text;
        EXPECT_TRUE(bad.error().message.starts_with("'" + text + "' is not a valid host:port: ")) << bad.error().message;
    }
    // The path has 201 characters, more than the 108 bytes of sun_path on Linux, so it must be
    // refused rather than connected to in a shortened form.
    const std::string long_path = "unix:/" + std::string(200, 'x');
    EXPECT_FALSE(connect_attach_address(*parse_attach_address(long_path), 10s));
}

TEST(AttachStreamParts, ShareOneSocketAndAreCloseOnExec) {
    const auto listener = attach_test::TestListener::tcp();
    auto stream = connect_attach_address(*parse_attach_address(listener.address()), 10s);
    ASSERT_TRUE(stream);
    // The accepted end stays open for the whole test; if it closed, the reads below would see the
    // end of the stream instead of a timeout.
    auto peer_fd = listener.accept();
    auto parts = std::move(*stream).split();
    ASSERT_TRUE(parts) << parts.error().message;
    // Every socket this process holds (the three parts among them) is close-on-exec.
    int sockets = 0;
    // Links in /proc/self/fd that point at a socket read "socket:[inode]", which is how sockets
    // are told apart from files and the directory handle of this very loop.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // An entry can vanish between the listing and the readlink, so an error code is taken and
        // the entry skipped.
        if (ec || !target.starts_with("socket:")) continue;
        const int fd = std::stoi(entry.path().filename().string());
        if (fd == peer_fd.get()) continue;
        ++sockets;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }
    // The listening socket is in this count as well as the parts; only the accepted end is left
    // out.
    EXPECT_GE(sockets, 3);

    // For the SO_RCVTIMEO socket option a zero timeval means no limit at all, the opposite of a
    // very short wait; here zero is an error.
    EXPECT_EQ(parts->control.set_read_timeout(0ns).error().message, "cannot set a 0 duration timeout");
    ASSERT_TRUE(parts->control.set_read_timeout(1ns));  // rounds up to a microsecond
    // The limit was set through the control part yet ends a read on the reader part, because both
    // act on the same socket. It surfaces as an Io error, distinct from a closed peer.
    auto timed_out = parts->reader.frames().read_header_line();
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().is<protocol::ProtocolError::Io>());
    // Removing the limit matters for the next step: otherwise the blocked read could end by
    // timeout before the shutdown reaches it.
    ASSERT_TRUE(parts->control.set_read_timeout(std::nullopt));

    // A shutdown through the control part ends a read blocked on the reader part.
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        parts->control.shutdown();
    });
    auto ended = parts->reader.frames().read_header_line();
    // Joined before any ASSERT, because a failed ASSERT returns from the test and destroying a
    // joinable std::thread terminates the process.
    stopper.join();
    ASSERT_FALSE(ended);
    // The peer is still open here; the local shutdown alone makes the read report the end of the
    // stream.
    EXPECT_TRUE(ended.error().is<protocol::ProtocolError::PeerClosed>());
    // Writes after the shutdown fail as errors, never as SIGPIPE.
    EXPECT_FALSE(protocol::write_executor_frame_header(parts->writer.get(), protocol::executor::Heartbeat{1}, {}));
}

}  // namespace
}  // namespace kestro::worker
