// The attach handshake against a scheduler written here: the hello on the wire, the answers a
// scheduler can give, and the messages that reach the caller.
#include <gtest/gtest.h>

#include <thread>

#include "core/worker/attach_handshake.hpp"
#include "tests/cpp/support/test_env.hpp"
#include "tests/cpp/worker/attach_test_scheduler.hpp"

namespace kestro::worker {
namespace {

using namespace std::chrono_literals;

// Fixes every field that shows up in the hello except the capabilities and the token. The
// handshake timeout keeps its default unless a test changes it.
ExecutorConfig config_for(std::vector<std::string> capabilities, std::optional<std::string> token) {
    auto config = ExecutorConfig::make("python", "2.0.0");
    config.executor_id = "exec-1";
    config.tasks = {"add", "mul"};
    config.slots = 3;
    config.capabilities = std::move(capabilities);
    config.token = std::move(token);
    return config;
}

// Runs the scheduler side on a thread while the executor attaches on this one.
template <class Script>
std::expected<AttachConnection, std::string> attach_with(const attach_test::TestListener& listener, ExecutorConfig config,
                                                         Script script) {
    // attach blocks until the hello is answered, so the scheduler needs its own thread. Capturing
    // by reference is fine because the join below comes before the return.
    std::thread scheduler([&] {
        // The scheduler's end lives only as long as the script. Its socket closes when the script
        // returns, so callers can check the result of the handshake but cannot go on talking over
        // the connection.
        attach_test::SchedulerEnd end(listener.accept());
        script(end);
    });
    auto result = executor::attach(listener.address(), std::move(config));
    // After the join, whatever the script stored, such as the captured header, can be read without
    // a lock.
    scheduler.join();
    return result;
}

TEST(AttachHandshake, HelloInOrderAndAckOverUnixAndTcp) {
    kestro::test::TempDir dir;
    const auto unix_listener = attach_test::TestListener::unix_socket(dir.file("s.sock"));
    const auto tcp_listener = attach_test::TestListener::tcp();
    for (const auto* listener : {&unix_listener, &tcp_listener}) {
        // Created before the attach, since the lines are logged during it, and anew for each
        // transport, so a count of 1 means once per attach.
        attach_test::LogLines logs(log::kExecutor);
        std::string header;
        auto connection = attach_with(*listener, config_for({"steps"}, "s3cret"), [&](attach_test::SchedulerEnd& end) {
            auto hello = end.read();
            // A failed ASSERT leaves only this lambda; the socket then closes without an ack and
            // the attach itself fails, which the check on connection reports.
            ASSERT_TRUE(hello);
            header = hello->header;
            end.ack({"steps"});
        });
        ASSERT_TRUE(connection) << connection.error();
        // Comparing the whole line pins the field order as well as the values. The config listed
        // only "steps"; "lease" is appended by the attach.
        EXPECT_EQ(header,
                  R"({"type":"hello","executor_id":"exec-1","sdk":"python","version":"2.0.0","tasks":["add","mul"],)"
                  R"("slots":3,"protocol_version":1,"capabilities":["steps","lease"],"token":"s3cret"})");
        EXPECT_EQ(connection->scheduler_id, "sched-1");
        EXPECT_EQ(connection->scheduler_capabilities, std::vector<std::string>{"steps"});
        EXPECT_EQ(connection->peer, listener == &unix_listener ? "unix:" + dir.file("s.sock")
                                                               : "tcp:127.0.0.1:" + std::to_string(listener->port()));
        EXPECT_EQ(logs.count("[kestro] executor exec-1 attached to scheduler sched-1 at " + connection->peer +
                             " with 3 slot(s)"),
                  1u);
        // The ack offered "steps" but not "side_channel", which is what triggers this line.
        EXPECT_EQ(logs.count("[kestro] scheduler sched-1 advertises no side-channel; progress and task logs from "
                             "tasks on executor exec-1 will be dropped"),
                  1u);
        // The token goes out in the hello and must not appear in any log line of this target.
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
    }
}

// In the first row "lease" is already listed, so it is neither repeated nor moved, and a missing
// token leaves the key out. In the second row an empty capability list still gains "lease", and an
// empty token is sent as "" because it is set, though empty.
TEST(AttachHandshake, CapabilitiesAndTokenForms) {
    const auto listener = attach_test::TestListener::tcp();
    struct Case {
        std::vector<std::string> capabilities;
        std::optional<std::string> token;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {{"lease", "steps"}, std::nullopt, R"("capabilities":["lease","steps"]})"},
        {{}, "", R"("capabilities":["lease"],"token":""})"},
    };
    for (const auto& c : cases) {
        std::string header;
        auto connection = attach_with(listener, config_for(c.capabilities, c.token), [&](attach_test::SchedulerEnd& end) {
            header = end.read()->header;
            // Sent as raw bytes so that the ack has no capabilities field; the executor must
            // accept that and treat it as an empty list.
            end.send_raw("{\"type\":\"hello_ack\",\"scheduler_id\":\"s\",\"protocol_version\":1}\n");
        });
        ASSERT_TRUE(connection) << connection.error();
        EXPECT_TRUE(header.ends_with(c.tail)) << header;
        EXPECT_TRUE(connection->scheduler_capabilities.empty());
    }
}

TEST(AttachHandshake, FailuresReachTheCallerAsFixedMessages) {
    const auto listener = attach_test::TestListener::tcp();
    const std::string at = "could not attach to tcp://" + listener.address() + ": ";
    struct Case {
        std::string name;
        std::function<void(attach_test::SchedulerEnd&)> script;
        std::string message;
    };
    // A connection closed after the hello is taken as a refusal and gets its own message without
    // the address. The other answers arrive as frames, so their errors start with the address and
    // name the protocol problem.
    const std::vector<Case> cases = {
        {"closed", [](attach_test::SchedulerEnd& end) { (void)end.read(); end.close(); },
         "the scheduler refused the attach (check the attach token)"},
        {"version", [](attach_test::SchedulerEnd& end) { (void)end.read(); end.ack({}, 2); },
         at + "protocol version mismatch: we speak 1, peer speaks 2"},
        {"other frame", [](attach_test::SchedulerEnd& end) { (void)end.read(); end.send(protocol::scheduler::Shutdown{}); },
         at + "expected a hello_ack frame"},
        {"unknown type",
         [](attach_test::SchedulerEnd& end) { (void)end.read(); end.send_raw("{\"type\":\"bogus\"}\n"); },
         at + "malformed frame header: "},
    };
    for (const auto& c : cases) {
        auto connection = attach_with(listener, config_for({"steps"}, "tok-XYZ"), c.script);
        ASSERT_FALSE(connection) << c.name;
        // Only the start is compared, because the last row's message goes on with the decoder's
        // own detail.
        EXPECT_TRUE(connection.error().starts_with(c.message)) << c.name << ": " << connection.error();
        EXPECT_EQ(connection.error().find("tok-XYZ"), std::string::npos);
    }
}

TEST(AttachHandshake, SilentSchedulerTimesOut) {
    const auto listener = attach_test::TestListener::tcp();
    auto config = config_for({"steps"}, std::nullopt);
    config.handshake_timeout = 200ms;  // the default is 10 s; the rule is the same
    auto connection = attach_with(listener, std::move(config), [](attach_test::SchedulerEnd& end) {
        (void)end.read();
        // The socket must stay open well past the 200 ms limit. If the script returned earlier,
        // the executor would see a closed connection and report a refusal instead of an I/O error.
        std::this_thread::sleep_for(600ms);
    });
    ASSERT_FALSE(connection);
    EXPECT_TRUE(connection.error().starts_with("could not attach to tcp://" + listener.address() + ": protocol I/O error"))
        << connection.error();
}

// Both attempts fail before a hello is sent, so no scheduler thread is needed. A failed connect is
// wrapped with the address, while a parse error is passed on unchanged: three blanks trim to
// nothing and give the empty-address message.
TEST(AttachHandshake, UnreachableAndInvalidAddresses) {
    kestro::test::TempDir dir;
    auto missing = executor::attach("unix:" + dir.file("none.sock"), config_for({}, std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("could not reach the scheduler at unix:" + dir.file("none.sock") + ": "))
        << missing.error();
    auto empty = executor::attach("   ", config_for({}, std::nullopt));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "an attach address must not be empty");
}

TEST(ExecutorConfig, DefaultsAndGeneratedId) {
    const auto a = ExecutorConfig::make("python", "2.0.0");
    const auto b = ExecutorConfig::make("python", "2.0.0");
    EXPECT_TRUE(a.executor_id.starts_with("python-executor-"));
    // The prefix has 16 characters and the generated part 36, so the id is 52 long.
    EXPECT_EQ(a.executor_id.size(), std::string("python-executor-").size() + 36);
    // The same arguments give different ids, so two executors started alike can be told apart.
    EXPECT_NE(a.executor_id, b.executor_id);
    EXPECT_EQ(a.slots, 1u);
    EXPECT_EQ(a.task_log_capacity, 4096u);
    EXPECT_FALSE(a.token);
    // A capability counts only on an exact match: neither another case nor a longer name that
    // begins the same way is enough.
    EXPECT_TRUE(has_side_channel_capability({"x", "side_channel"}));
    EXPECT_FALSE(has_side_channel_capability({"Side_channel", "side_channel2"}));
}

}  // namespace
}  // namespace kestro::worker
