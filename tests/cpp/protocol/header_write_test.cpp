// Header writing: exact compact text, the per-member absent rules, escapes, and that every message
// kind reads back to itself.
#include <gtest/gtest.h>

#include "core/protocol/messages.hpp"

namespace kestro::protocol {
namespace {

using namespace executor;
using namespace scheduler;

TEST(HeaderWrite, ExactText) {
    // The encoded text is owned by the entry, while the expected text points at a literal.
    struct Case {
        std::string written;
        const char* expected;
    };
    // Absence is written in two ways, depending on the member. result_len, extra_len, namespace
    // and metadata appear as null, while token, lease, wake_at, error, failure and checked_at are
    // left out. Empty lists are written as []. A present zero is kept, so a result_len of 0
    // differs from null. The type comes first and the other members keep a fixed order, which the
    // array form of the decoder depends on.
    const Case cases[] = {
        {encode_header(ExecutorMessage{Hello{"e", "python", "2.0.0", {"a", "b"}, 2, 1, {}, std::nullopt}}),
         R"({"type":"hello","executor_id":"e","sdk":"python","version":"2.0.0","tasks":["a","b"],"slots":2,"protocol_version":1,"capabilities":[]})"},
        {encode_header(ExecutorMessage{Hello{"e", "s", "v", {}, 1, 1, {"lease", "steps", "side_channel"}, "tok"}}),
         R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1,"capabilities":["lease","steps","side_channel"],"token":"tok"})"},
        {encode_header(ExecutorMessage{Success{"j", std::nullopt, "t", 5, std::nullopt}}),
         R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":5})"},
        {encode_header(ExecutorMessage{Success{"j", 0, "t", 5, "L"}}),
         R"({"type":"success","job_id":"j","result_len":0,"task_name":"t","wall_time_ns":5,"lease":"L"})"},
        {encode_header(ExecutorMessage{TaskLog{"j", "t", "info", "m", std::nullopt, std::nullopt}}),
         R"({"type":"task_log","job_id":"j","task_name":"t","level":"info","message":"m","extra_len":null})"},
        {encode_header(ExecutorMessage{StepCommit{"j", -1, "a#0", StepKind::Run, std::nullopt, 2, std::nullopt}}),
         R"({"type":"step_commit","job_id":"j","seq":-1,"step_key":"a#0","kind":"run","payload_len":2})"},
        {encode_header(ExecutorMessage{StepCommit{"j", -2147483648, "s", StepKind::Sleep, 99, 0, "L"}}),
         R"({"type":"step_commit","job_id":"j","seq":-2147483648,"step_key":"s","kind":"sleep","wake_at":99,"payload_len":0,"lease":"L"})"},
        {encode_header(SchedulerMessage{scheduler::Job{"id", "t", 3, 0, 2, "q", 300000, std::nullopt, {}, std::nullopt, std::nullopt}}),
         R"({"type":"job","id":"id","task_name":"t","payload_len":3,"retry_count":0,"max_retries":2,"queue":"q","timeout_ms":300000,"namespace":null,"disabled_middleware":[],"metadata":null})"},
        {encode_header(SchedulerMessage{scheduler::Job{"id", "t", 0, 1, 2, "q", -5, "ns", {"m1"}, "{}", "L"}}),
         R"({"type":"job","id":"id","task_name":"t","payload_len":0,"retry_count":1,"max_retries":2,"queue":"q","timeout_ms":-5,"namespace":"ns","disabled_middleware":["m1"],"metadata":"{}","lease":"L"})"},
        {encode_header(SchedulerMessage{scheduler::Job{"id", "t", 0, 0, 2, "q", 0, std::nullopt, {}, std::nullopt, "L", 1700000000123}}),
         R"({"type":"job","id":"id","task_name":"t","payload_len":0,"retry_count":0,"max_retries":2,"queue":"q","timeout_ms":0,"namespace":null,"disabled_middleware":[],"metadata":null,"lease":"L","checked_at":1700000000123})"},
        {encode_header(ExecutorMessage{StartQuery{"j", "L"}}), R"({"type":"start_query","job_id":"j","lease":"L"})"},
        {encode_header(SchedulerMessage{StartReply{"j", false, std::nullopt}}), R"({"type":"start_reply","job_id":"j","start":false})"},
        {encode_header(SchedulerMessage{StartReply{"j", true, 5}}), R"({"type":"start_reply","job_id":"j","start":true,"checked_at":5})"},
        {encode_header(SchedulerMessage{StepAck{"j", 0, true, false, std::nullopt, std::nullopt, std::nullopt}}),
         R"({"type":"step_ack","job_id":"j","seq":0,"ok":true,"already":false})"},
        {encode_header(SchedulerMessage{StepAck{"j", 1, false, false, 7, "too big", StepFailureKind::Permanent}}),
         R"({"type":"step_ack","job_id":"j","seq":1,"ok":false,"already":false,"wake_at":7,"error":"too big","failure":"permanent"})"},
        {encode_header(SchedulerMessage{Shutdown{}}), R"({"type":"shutdown"})"},
        // Escapes: quotation mark, backslash, the short control escapes, \u00xx for the rest; UTF-8 as is.
        {encode_header(SchedulerMessage{Cancel{"a\"b\\c\n\t\b\f\r\x1f\x01 \xc3\xa9\x7f"}}),
         "{\"type\":\"cancel\",\"job_id\":\"a\\\"b\\\\c\\n\\t\\b\\f\\r\\u001f\\u0001 \xc3\xa9\x7f\"}"},
    };
    for (const auto& c : cases) {
        // Comparing a std::string with a character pointer compares the contents, so the order of
        // members and the lack of spaces count as well.
        EXPECT_EQ(c.written, c.expected);
        // A line feed ends the header on the wire, so a raw one inside would cut the frame in two.
        // In the escape case the line feed in job_id becomes a backslash and an n, and
        // encode_header adds no terminator of its own.
        EXPECT_EQ(c.written.find('\n'), std::string::npos);
    }
}

// The argument must already be one of the two variant types: the decoder is chosen from the
// deduced type, and anything other than ExecutorMessage goes to the scheduler's decoder.
template <class Variant>
void expect_round_trip(const Variant& message) {
    const std::string text = encode_header(message);
    // Declared ahead of the branches because each branch is a scope of its own and the result is
    // needed after them.
    Result<Variant> back;
    // The choice is made at compile time, so the decoder for the other message set is not
    // instantiated for this type. The appended line feed gives the decoder a complete line, as it
    // stands on the wire.
    if constexpr (std::is_same_v<Variant, ExecutorMessage>) back = decode_executor_message(text + "\n");
    else back = decode_scheduler_message(text + "\n");
    // A failed ASSERT returns only from this helper, so the caller's loop still tries the
    // remaining messages.
    ASSERT_TRUE(back) << text << ": " << decode_error_text(back.error());
    EXPECT_EQ(*back, message) << text;
}

TEST(HeaderWrite, EveryKindReadsBack) {
    const ExecutorMessage executor_messages[] = {
        Hello{"e", "python", "2.0.0", {"t1", "t\u00e92"}, 4, 1, {"lease"}, "secret"},
        Hello{"e", "python", "2.0.0", {}, 0, 1, {}, std::nullopt},
        Heartbeat{4294967295u},
        Progress{"j", -7, "L"},
        TaskLog{"j", "t", "warning", "line\nbreak", 12, std::nullopt},
        Success{"j", std::nullopt, "t", INT64_MIN, std::nullopt},
        Success{"j", 0, "t", INT64_MAX, "L"},
        Failure{"j", "boom \"quoted\"", 2, 3, "t", 1, true, false, "L"},
        Cancelled{"j", "t", 0, std::nullopt},
        StepCommit{"j", 3, "fetch:k#1", StepKind::Sleep, 1700000000000, 0, std::nullopt},
        StepCommit{"j", 0, "a#0", StepKind::Run, std::nullopt, UINT64_MAX, "L"},
        Slept{"j", "t", 42, 9, "L"},
        StartQuery{"j", std::nullopt},
        StartQuery{"j", "L"},
    };
    for (const auto& m : executor_messages) expect_round_trip(m);
    // The metadata is JSON text carried as a string, so its quotation marks have to survive being
    // escaped and read back. The negative wake_at and the INT64_MIN checked_at show that signed
    // times are kept as they are.
    const SchedulerMessage scheduler_messages[] = {
        HelloAck{"prefork", 1, {"lease", "steps"}},
        HelloAck{"s", 4294967295u, {}},
        scheduler::Job{"id", "t", 10, 2147483647, -2147483648, "q", INT64_MAX, "ns", {"a", "b"}, R"({"k":1})", "L"},
        scheduler::Job{"id", "t", 0, 0, 0, "q", 0, std::nullopt, {}, std::nullopt, std::nullopt},
        scheduler::Job{"id", "t", 0, 0, 0, "q", 0, std::nullopt, {}, std::nullopt, std::nullopt, INT64_MIN},
        JobSteps{"j", 3},
        StepAck{"j", 5, false, true, -1, "e", StepFailureKind::Retryable},
        StepAck{"j", 5, true, false, std::nullopt, std::nullopt, std::nullopt},
        Cancel{"j"},
        Shutdown{},
        StartReply{"j", true, 1700000000000},
        StartReply{"j", false, std::nullopt},
    };
    for (const auto& m : scheduler_messages) expect_round_trip(m);
}

TEST(JobFromFrame, OnlyJobFramesGiveAJob) {
    // Frames that carry no job give an empty result, not a job with default values.
    EXPECT_FALSE(job_from_frame(Cancel{"j"}, {}));
    EXPECT_FALSE(job_from_frame(StepAck{"j", 0, true}, {}));
    // The payload is passed beside the header and has the two bytes that the header declares.
    auto d = job_from_frame(scheduler::Job{"id", "t", 2, 1, 3, "q", 500, "ns", {"mw"}, "{}", "L"}, Bytes{1, 2});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->job.id, "id");
    // The header carries no status, priority or creation time, so these come from fixed values:
    // Running, 0 and 0.
    EXPECT_EQ(d->job.status, JobStatus::Running);
    EXPECT_EQ(d->job.priority, 0);
    EXPECT_EQ(d->job.created_at, 0);
    EXPECT_EQ(d->job.payload, (Bytes{1, 2}));
    EXPECT_EQ(d->job.retry_count, 1);
    EXPECT_EQ(d->job.max_retries, 3);
    EXPECT_EQ(d->job.timeout_ms, 500);
    EXPECT_EQ(d->job.namespace_, "ns");
    EXPECT_EQ(d->job.metadata, "{}");
    EXPECT_FALSE(d->job.started_at);
    // The disabled middleware and the lease are returned next to the job, not inside it.
    EXPECT_EQ(d->disabled_middleware, std::vector<std::string>{"mw"});
    EXPECT_EQ(d->lease, "L");
}

}  // namespace
}  // namespace kestro::protocol
