// Frames over real pipes and socket pairs: limits enforced before reading, exact payload lengths,
// truncation at every point, and the executor side's skipping of unknown frame types.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/protocol/frame_codec.hpp"

namespace kestro::protocol {
namespace {

// A pipe whose write end is fed by a thread, so large frames cannot fill the pipe and block.
class Stream {
public:
    // The descriptors are stored before the thread starts, because the thread uses write_fd
    // through this. With close_after false the writer leaves its end open, so a reader that asks
    // for more than the given bytes blocks instead of seeing the end of the stream.
    explicit Stream(std::string bytes, bool close_after = true) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        read_fd = fds[0];
        write_fd = fds[1];
        writer_ = std::thread([this, bytes = std::move(bytes), close_after] {
            std::size_t off = 0;
            while (off < bytes.size()) {
                // A write may take only part of what is offered, so off advances by the returned
                // count; an error or a zero count ends the loop early.
                ssize_t n = ::write(write_fd, bytes.data() + off, bytes.size() - off);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            if (close_after) close_write();
        });
    }
    ~Stream() {
        // Joining first means no other thread touches write_fd when close_write runs next. The
        // read end is still open during the join, so a test must not leave more unread bytes than
        // the pipe can hold, or the writer stays blocked and the join never returns.
        writer_.join();
        close_write();
        ::close(read_fd);
    }
    void close_write() {
        // The destructor comes here again after the writer may already have closed the end. The -1
        // mark prevents a second close, which could hit a descriptor number reused in the
        // meantime.
        if (write_fd >= 0) ::close(write_fd);
        write_fd = -1;
    }
    int read_fd = -1;
    int write_fd = -1;

private:
    std::thread writer_;
};

std::string error_text(const ProtocolError& e) { return e.message(); }

// The result has no line feed; callers append it. Only payload_len varies, so a test can declare a
// length that disagrees with the bytes it sends.
std::string job_header(std::uint64_t payload_len) {
    return R"({"type":"job","id":"j","task_name":"t","payload_len":)" + std::to_string(payload_len) +
           R"(,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0})";
}

TEST(FrameCodec, HeaderLineLimitAndEndOfStream) {
    {
        // 65,535 header bytes and the line feed: read whole.
        Stream s(std::string(65535, ' ') + "\n");
        FrameReader r(s.read_fd);
        auto line = r.read_header_line();
        ASSERT_TRUE(line);
        // The returned line keeps its line feed and the limit counts it: 65535 + 1 = 65536.
        EXPECT_EQ(line->size(), 65536u);
    }
    {
        // 65,536 bytes without a line feed: refused, and nothing past the limit is consumed.
        Stream s(std::string(65536, ' ') + "tail");
        FrameReader r(s.read_fd);
        auto line = r.read_header_line();
        ASSERT_FALSE(line);
        EXPECT_EQ(error_text(line.error()), "frame header exceeds 65536 bytes");
    }
    {
        // A raw string does not interpret \n, so the line feed comes from the ordinary literal
        // joined to it.
        Stream s(R"({"type":"heartbeat","free_slots":1})" "\n");
        FrameReader r(s.read_fd);
        ASSERT_TRUE(read_frame(r));
        auto next = read_frame(r);
        ASSERT_FALSE(next);
        // The stream ends exactly between two frames, which gives PeerClosed. The next case ends
        // inside a header and gives an I/O error instead.
        EXPECT_TRUE(next.error().is<ProtocolError::PeerClosed>());
        EXPECT_EQ(error_text(next.error()), "peer closed the connection");
    }
    {
        Stream s(R"({"type":"h)");
        FrameReader r(s.read_fd);
        auto f = read_frame(r);
        ASSERT_FALSE(f);
        EXPECT_EQ(error_text(f.error()), "protocol I/O error: peer closed mid-header");
    }
}

TEST(FrameCodec, PayloadLimitIsCheckedBeforeReading) {
    {
        // This is the largest length still accepted, 67108864 bytes; the next case declares one
        // byte more and is refused.
        const std::uint64_t max = MAX_FRAME_PAYLOAD_BYTES;
        Stream s(job_header(max) + "\n" + std::string(max, 'x'));
        FrameReader r(s.read_fd);
        auto f = read_scheduler_frame(r);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a successful result.
        ASSERT_TRUE(f) << error_text(f.error());
        EXPECT_EQ(std::get<SchedulerFrame>(*f).payload.size(), max);
    }
    {
        // The write end stays open: a reader that waited for the payload would hang here.
        Stream s(job_header(MAX_FRAME_PAYLOAD_BYTES + 1) + "\nPAYLOAD", false);
        FrameReader r(s.read_fd);
        auto f = read_scheduler_frame(r);
        ASSERT_FALSE(f);
        EXPECT_EQ(error_text(f.error()), "frame payload of 67108865 bytes exceeds the 67108864 byte limit");
    }
    {
        // Ten bytes are declared and five arrive before the close. The short payload must be an
        // error, not a shorter frame.
        Stream s(job_header(10) + "\n12345");
        FrameReader r(s.read_fd);
        auto f = read_scheduler_frame(r);
        ASSERT_FALSE(f);
        EXPECT_EQ(error_text(f.error()), "protocol I/O error: failed to fill whole buffer");
    }
}

TEST(FrameCodec, ExecutorSideSkipsUnknownTypesOnly) {
    {
        // Skipping has to consume a declared payload as well: if the five bytes ABCDE stayed in
        // the stream, the next header would start with them and fail to parse. The second unknown
        // type declares no length, so the cancel frame for k follows it directly.
        Stream s(R"({"type":"resume","payload_len":5})" "\nABCDE" R"({"type":"cancel","job_id":"j"})" "\n"
                 R"({"type":"later"})" "\n" R"({"type":"cancel","job_id":"k"})" "\n");
        FrameReader r(s.read_fd);
        auto first = read_scheduler_frame(r);
        ASSERT_TRUE(first);
        EXPECT_EQ(std::get<Skipped>(*first).type, "resume");
        auto second = read_scheduler_frame(r);
        ASSERT_TRUE(second);
        EXPECT_EQ(std::get<scheduler::Cancel>(std::get<SchedulerFrame>(*second).message).job_id, "j");
        auto third = read_scheduler_frame(r);
        ASSERT_TRUE(third);
        EXPECT_EQ(std::get<Skipped>(*third).type, "later");
        auto fourth = read_scheduler_frame(r);
        ASSERT_TRUE(fourth);
        EXPECT_EQ(std::get<scheduler::Cancel>(std::get<SchedulerFrame>(*fourth).message).job_id, "k");
    }
    // An unknown type does not excuse every fault: an oversized declared length is refused instead
    // of skipped, and so are a missing type, bad JSON and a known type with missing fields.
    // Columns count from 1, so the stray x after the 30-character object and one space is at
    // column 32.
    const struct {
        const char* header;
        const char* error;
    } refused[] = {
        {R"({"type":"resume","payload_len":67108865})", "frame payload of 67108865 bytes exceeds the 67108864 byte limit"},
        {R"({"type":"job"})", "malformed frame header: missing field `id`"},
        {R"({"type":"cancel","job_id":"j"} x)", "malformed frame header: trailing characters at line 1 column 32"},
        {R"({"no_type":1})", "malformed frame header: missing field `type` at line 1 column 13"},
    };
    for (const auto& c : refused) {
        Stream s(std::string(c.header) + "\n");
        FrameReader r(s.read_fd);
        auto f = read_scheduler_frame(r);
        ASSERT_FALSE(f) << c.header;
        EXPECT_EQ(error_text(f.error()), c.error);
    }
    {
        // The prefork side skips nothing, and the first frame of an attach neither.
        Stream s(R"({"type":"pause"})" "\n");
        FrameReader r(s.read_fd);
        auto f = read_frame(r);
        ASSERT_FALSE(f);
        EXPECT_TRUE(f.error().is<ProtocolError::MalformedHeader>());
        // Only a part of the text is compared, since the full message goes on after the name.
        EXPECT_NE(error_text(f.error()).find("unknown variant `pause`"), std::string::npos);
        Stream s2(R"({"type":"resume"})" "\n");
        FrameReader r2(s2.read_fd);
        // The same header that read_scheduler_frame would return as Skipped is an error here.
        auto ack = read_hello_ack_frame(r2);
        ASSERT_FALSE(ack);
        EXPECT_TRUE(ack.error().is<ProtocolError::MalformedHeader>());
    }
    {
        // "type" last, a carriage return before the line feed.
        Stream s(R"({"job_id":"j","type":"cancel"})" "\r\n");
        FrameReader r(s.read_fd);
        // A carriage return is JSON whitespace, so it does not count as trailing characters.
        EXPECT_TRUE(read_scheduler_frame(r));
    }
}

TEST(FrameCodec, WritersRefuseWrongLengthsAndFramesReadBack) {
    int sv[2];
    // One pair serves both directions: sv[0] is the executor's end and sv[1] the scheduler's. The
    // frames are small enough for the socket buffers, so one thread can write them all before
    // reading.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto bad = write_executor_frame_header(sv[0], executor::Success{"j", 10, "t", 1, std::nullopt}, Bytes(9, 'x'));
    ASSERT_FALSE(bad);
    EXPECT_EQ(error_text(bad.error()), "frame declared 10 payload bytes but 9 were supplied");
    // Cancel has no length member and therefore declares 0, which makes even a single payload byte
    // a mismatch.
    auto bad_cancel = write_scheduler_frame_header(sv[1], scheduler::Cancel{"j"}, Bytes{1});
    ASSERT_FALSE(bad_cancel);
    EXPECT_EQ(error_text(bad_cancel.error()), "frame declared 0 payload bytes but 1 were supplied");

    // Nothing reached the stream: the first frame read is the one written next.
    ASSERT_TRUE(write_executor_frame_header(sv[0], executor::Success{"j", 3, "t", 1, "L"}, Bytes{'a', 'b', 'c'}));
    ASSERT_TRUE(write_executor_frame_header(sv[0], executor::Success{"k", std::nullopt, "t", 1, std::nullopt}, {}));
    ASSERT_TRUE(write_executor_frame_header(
        sv[0], executor::StepCommit{"j", 0, "a#0", StepKind::Run, std::nullopt, 2, std::nullopt}, Bytes{'o', 'k'}));
    // The payload contains a line feed on purpose: it must be read by its length, not up to the
    // end of a line.
    ASSERT_TRUE(write_scheduler_frame_header(sv[1], scheduler::JobSteps{"j", 3}, Bytes{'[', ']', '\n'}));
    FrameReader from_executor(sv[1]);
    auto a = read_frame(from_executor);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(std::get<executor::Success>(a->message).lease, "L");
    auto b = read_frame(from_executor);
    ASSERT_TRUE(b);
    // An absent result_len must stay absent after the trip and not turn into 0, although both mean
    // an empty payload.
    EXPECT_FALSE(std::get<executor::Success>(b->message).result_len);
    EXPECT_TRUE(b->payload.empty());
    auto c = read_frame(from_executor);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->payload, (Bytes{'o', 'k'}));
    FrameReader from_scheduler(sv[0]);
    auto d = read_scheduler_frame(from_scheduler);
    ASSERT_TRUE(d);
    EXPECT_EQ(std::get<SchedulerFrame>(*d).payload, (Bytes{'[', ']', '\n'}));

    // A closed peer is an error result, not a signal.
    ::close(sv[1]);
    // Writing to a socket whose peer has closed raises SIGPIPE by default, which would end the
    // test process before the assertions below could run.
    auto gone = write_executor_frame_header(sv[0], executor::Heartbeat{1}, {});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is<ProtocolError::Io>());
    ::close(sv[0]);
}

}  // namespace
}  // namespace kestro::protocol
