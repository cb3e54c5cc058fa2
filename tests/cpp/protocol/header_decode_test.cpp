// Header decoding of both message sets: what decodes, to what, and the exact text of each fault.
#include <gtest/gtest.h>

#include "core/protocol/messages.hpp"

namespace kestro::protocol {
namespace {

// A header that decodes unexpectedly yields a marker that equals none of the expected fault texts,
// so the mistake shows up as an ordinary string mismatch with the header printed beside it.
std::string exec_error(std::string_view header) {
    auto m = decode_executor_message(header);
    return m ? std::string("<decoded>") : decode_error_text(m.error());
}

// Same scheme as exec_error for the scheduler's message set. The two sets have separate decoders,
// so a type name known to one can be unknown to the other.
std::string sched_error(std::string_view header) {
    auto m = decode_scheduler_message(header);
    return m ? std::string("<decoded>") : decode_error_text(m.error());
}

// Both members point at string literals. An expected text that has to be assembled at run time
// cannot be stored here and is built next to the comparison instead.
struct Case {
    const char* header;
    const char* error;
};

// The names must stand in the order in which the decoder lists them, because the whole message is
// compared. A new executor message type has to be added here too.
const std::string kExecTypes =
    "one of `hello`, `heartbeat`, `progress`, `task_log`, `success`, `failure`, `cancelled`, `step_commit`, `slept`, "
    "`start_query`";

// Positions are those of the character at which the fault is noticed. In the repeated-type case
// the first member and its comma fill 20 columns and the second key takes six more, so the
// duplicate is reported at column 26, the key's closing quotation mark, before its value is looked
// at.
TEST(ExecutorHeader, FaultTexts) {
    // The first fault in member order wins: a job_id of 5 followed by a second job_id reports the
    // wrong type, not the duplicate, and not the missing progress either. Integer limits are
    // tested one past the end, such as 4294967296 for u32, and -0 is refused because it is read as
    // a floating point number. In the array form the counted length leaves out the type:
    // ["heartbeat",3,4] has length 2.
    const Case cases[] = {
        // JSON text and the type member: positioned.
        {R"({"free_slots":3})", "missing field `type` at line 1 column 16"},
        {R"({"type":"bogus"})", ""},  // filled below
        {R"({"type":"heartbeat","type":"heartbeat","free_slots":1})", "duplicate field `type` at line 1 column 26"},
        {R"({"type":7,"free_slots":1})", "invalid type: integer `7`, expected variant identifier at line 1 column 10"},
        {R"({"type":"heartbeat","free_slots":3} x)", "trailing characters at line 1 column 37"},
        {R"({"type":"heartbeat","free_slots":3)", "EOF while parsing an object at line 1 column 34"},
        {R"({"type":"heartbeat" "free_slots":3})", "expected `,` or `}` at line 1 column 32"},
        {R"({"type":"heartbeat",3:4})", "key must be a string at line 1 column 22"},
        {R"({"type":"heartbeat","free_slots":3,})", "trailing comma at line 1 column 36"},
        {R"({"type":"heartbeat","free_slots":-})", "invalid number at line 1 column 35"},
        {R"({"type":"heartbeat","free_slots":1e400})", "number out of range at line 1 column 39"},
        {R"("heartbeat")", "invalid type: string \"heartbeat\", expected an executor message header at line 1 column 11"},
        {"[]", "missing field `type` at line 1 column 2"},
        // Fields: no position, in the order their members stand.
        {R"({"type":"heartbeat"})", "missing field `free_slots`"},
        {R"({"type":"heartbeat","free_slots":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"type":"heartbeat","free_slots":-0})", "invalid type: floating point `-0.0`, expected u32"},
        {R"({"type":"heartbeat","free_slots":3.0})", "invalid type: floating point `3.0`, expected u32"},
        {R"({"type":"heartbeat","free_slots":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"progress","job_id":"j","progress":1,"lease":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"progress","job_id":"j","progress":1,"lease":null,"lease":null})", "duplicate field `lease`"},
        {R"({"type":"progress","job_id":"j","job_id":"j","progress":1})", "duplicate field `job_id`"},
        {R"({"type":"progress","job_id":5,"job_id":"j"})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"progress","job_id":"j","progress":0.5})", "invalid type: floating point `0.5`, expected i32"},
        {R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1,"capabilities":null})",
         "invalid type: null, expected a sequence"},
        {R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":["a",1],"slots":1,"protocol_version":1})",
         "invalid type: integer `1`, expected a string"},
        {R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"protocol_version":1})",
         "missing field `slots`"},
        {R"({"type":"failure","job_id":"j","error":"e","retry_count":0,"max_retries":0,"task_name":"t","wall_time_ns":1,"should_retry":"true","timed_out":false})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"type":"failure","job_id":"j","error":"e","retry_count":0,"max_retries":0,"task_name":"t","wall_time_ns":1,"should_retry":true})",
         "missing field `timed_out`"},
        {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"Sleep","payload_len":0})",
         "unknown variant `Sleep`, expected `run` or `sleep`"},
        {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":"wait","payload_len":0})",
         "unknown variant `wait`, expected `run` or `sleep`"},
        {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":1,"payload_len":0})",
         "invalid type: integer `1`, expected string or map"},
        {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":{"run":null,"sleep":null},"payload_len":0})",
         "invalid value: map, expected map with a single key"},
        {R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":{"sleep":1},"payload_len":0})",
         "invalid type: integer `1`, expected unit"},
        {R"({"type":"success","job_id":"j","task_name":"t","wall_time_ns":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"type":"task_log","job_id":"j","task_name":"t","level":"l","message":"m","extra_len":-1})",
         "invalid value: integer `-1`, expected u64"},
        // The array form.
        {R"(["heartbeat",3,4])", "invalid length 2, expected 1 element in sequence"},
        {R"(["progress","j"])", "invalid length 1, expected a progress header with 3 elements"},
        {R"(["success","j"])", "invalid length 1, expected a success header with 6 elements"},
        {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 3"},
    };
    for (const auto& c : cases) {
        std::string expected = c.error;
        // The list of types is a std::string, so this one text is put together here. Column 15 is
        // the closing quotation mark of bogus: one brace, six characters of key, a colon and seven
        // characters of value.
        if (expected.empty()) expected = "unknown variant `bogus`, expected " + kExecTypes + " at line 1 column 15";
        EXPECT_EQ(exec_error(c.header), expected) << c.header;
    }
}

TEST(ExecutorHeader, DecodesWhatTheRulesAllow) {
    // Type anywhere, undeclared members of any shape dropped (repeats too), escaped names, whitespace.
    for (const char* h : {R"({"type":"heartbeat","free_slots":3})", R"({"free_slots":3,"type":"heartbeat"})",
                          R"({"x":{"a":[1,{"b":null}]},"x":2.5,"type":"heartbeat","fr\u0065e_slots":3,"y":[[]]})",
                          " \t{\"type\":\"heartbeat\",\"free_slots\":3}\r\n", R"(["heartbeat",3])"}) {
        auto m = decode_executor_message(h);
        ASSERT_TRUE(m) << h << ": " << decode_error_text(m.error());
        EXPECT_EQ(std::get<executor::Heartbeat>(*m).free_slots, 3u) << h;
    }
    // The largest u32 value, 2^32 - 1, still decodes; one more is refused in the fault table.
    auto max = decode_executor_message(R"({"type":"heartbeat","free_slots":4294967295})");
    ASSERT_TRUE(max);
    EXPECT_EQ(std::get<executor::Heartbeat>(*max).free_slots, 4294967295u);

    // The array form may stop before the optional lease at its end, which then stays empty.
    // Leaving out the progress value as well is an error, as the two-element array in the fault
    // table shows.
    auto progress = decode_executor_message(R"(["progress","j",7])");
    ASSERT_TRUE(progress);
    EXPECT_EQ(std::get<executor::Progress>(*progress), (executor::Progress{"j", 7, std::nullopt}));

    // Leaving capabilities out gives an empty list, but an explicit null is refused, so a writer
    // must send a list or nothing.
    auto hello = decode_executor_message(
        R"({"type":"hello","executor_id":"e","sdk":"s","version":"v","tasks":[],"slots":1,"protocol_version":1})");
    ASSERT_TRUE(hello);
    EXPECT_TRUE(std::get<executor::Hello>(*hello).capabilities.empty());

    auto success = decode_executor_message(
        R"({"type":"success","job_id":"j","result_len":null,"task_name":"t","wall_time_ns":1})");
    ASSERT_TRUE(success);
    EXPECT_FALSE(std::get<executor::Success>(*success).result_len);
    // An absent result length counts as no payload, so a reader does not wait for bytes after this
    // header.
    EXPECT_EQ(frame_payload_len(*success), 0u);

    // A kind without data may be a plain string or a map with that one key, whose value is null or
    // an empty object. Other values, such as {"sleep":1}, are refused.
    for (const char* kind : {R"("sleep")", R"({"sleep":null})", R"({"sleep":{}})"}) {
        auto commit = decode_executor_message(
            std::string(R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"k","kind":)") + kind +
            R"(,"payload_len":0})");
        ASSERT_TRUE(commit) << kind;
        EXPECT_EQ(std::get<executor::StepCommit>(*commit).kind, StepKind::Sleep);
    }
}

// The brackets sit in the undeclared member x, so the limit also covers values that are parsed
// only to be dropped.
TEST(ExecutorHeader, NestingIsBounded) {
    std::string deep = R"({"type":"heartbeat","free_slots":1,"x":)";
    // The copy is taken before any bracket is added, so both texts share the same 39-character
    // start.
    std::string shallow = deep;
    for (int i = 0; i < 126; ++i) shallow += "[";
    for (int i = 0; i < 126; ++i) shallow += "]";
    // The added brace closes the header object, which counts as one level: 126 arrays + 1 object =
    // 127.
    EXPECT_EQ(exec_error(shallow + "}"), "<decoded>");  // 127 levels with the header itself
    // One more bracket makes 128 levels. The arrays are left open because the fault must come at
    // the last bracket, 39 + 127 = column 166, before the decoder could complain about the end of
    // the input.
    for (int i = 0; i < 127; ++i) deep += "[";
    EXPECT_EQ(exec_error(deep), "recursion limit exceeded at line 1 column 166");
}

TEST(SchedulerHeader, FaultTexts) {
    // As for the executor, the order is part of the compared text.
    const std::string types = "one of `hello_ack`, `job`, `job_steps`, `step_ack`, `cancel`, `shutdown`, `start_reply`";
    // When several members are missing, the one declared first is reported: the job without
    // task_name and queue names task_name. Enumeration names are matched with their case, so
    // Superseded is unknown. The job array is one element short, since it ends at timeout_ms and
    // the namespace must be present in this form, if only as null.
    const Case cases[] = {
        {R"({"type":"cancel"})", "missing field `job_id`"},
        {R"({"type":"step_ack","job_id":"j","seq":0})", "missing field `ok`"},
        {R"({"type":"step_ack","job_id":"j","seq":0,"ok":false,"failure":"Superseded"})",
         "unknown variant `Superseded`, expected one of `retryable`, `permanent`, `superseded`"},
        {R"({"type":"job","id":"a","payload_len":0,"retry_count":0,"max_retries":0,"timeout_ms":0})",
         "missing field `task_name`"},
        {R"({"type":"job","id":"a","id":"b","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0})",
         "duplicate field `id`"},
        {R"({"type":"job","id":"a","task_name":"t","payload_len":0,"retry_count":2147483648,"max_retries":0,"queue":"q","timeout_ms":0})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"type":"job","id":"a","task_name":"t","payload_len":-1,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"type":"job","id":"a","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"type":"job","id":"a","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q","timeout_ms":0,"disabled_middleware":null})",
         "invalid type: null, expected a sequence"},
        {R"({"type":"job","id":"a","task_name":"t","payload_len":0,"retry_count":0,"max_retries":0,"queue":"q"})",
         "missing field `timeout_ms`"},
        {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1,"capabilities":null})",
         "invalid type: null, expected a sequence"},
        {R"(["job","a","t",0,0,0,"q",5])", "invalid length 7, expected a job header with 12 elements"},
        {R"(["cancel","j","k"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["shutdown",1])", "invalid length 1, expected 0 elements in sequence"},
        {"5", "invalid type: integer `5`, expected a scheduler message header at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(sched_error(c.header), c.error) << c.header;
    // This case stands outside the table because its text is assembled from types. Column 14 is
    // the closing quotation mark of ping.
    EXPECT_EQ(sched_error(R"({"type":"ping"})"), "unknown variant `ping`, expected " + types + " at line 1 column 14");
}

TEST(SchedulerHeader, DefaultsAndAbsentValues) {
    // Shutdown has no members of its own, so extra object members are dropped, repeats included.
    // An extra array element is not tolerated in the same way, as the fault table shows.
    for (const char* h : {R"({"type":"shutdown"})", R"({"type":"shutdown","x":[1,{"y":2}],"x":null})", R"(["shutdown"])"}) {
        auto m = decode_scheduler_message(h);
        ASSERT_TRUE(m) << h;
        EXPECT_TRUE(std::holds_alternative<scheduler::Shutdown>(*m));
    }
    // The headers below leave out already, so the false here is its default. For wake_at, error
    // and failure, null and absence must give the same empty value.
    const scheduler::StepAck bare{"j", 3, true, false, std::nullopt, std::nullopt, std::nullopt};
    for (const char* h : {R"({"type":"step_ack","job_id":"j","seq":3,"ok":true})",
                          R"({"type":"step_ack","job_id":"j","seq":3,"ok":true,"wake_at":null,"error":null,"failure":null})"}) {
        auto m = decode_scheduler_message(h);
        ASSERT_TRUE(m) << h;
        EXPECT_EQ(std::get<scheduler::StepAck>(*m), bare);
    }
    for (const char* f : {R"("superseded")", R"({"superseded":null})", R"({"superseded":{}})"}) {
        // The value is spliced in unquoted, so each entry of the loop carries its own quotation
        // marks or braces.
        auto m = decode_scheduler_message(std::string(R"({"type":"step_ack","job_id":"j","seq":0,"ok":false,"failure":)") +
                                          f + "}");
        ASSERT_TRUE(m) << f;
        EXPECT_EQ(std::get<scheduler::StepAck>(*m).failure, StepFailureKind::Superseded);
    }
    // Only the required members are given. In the object form the namespace may be missing
    // altogether, unlike in the array form.
    auto job = decode_scheduler_message(
        R"({"type":"job","id":"a","task_name":"t","payload_len":4,"retry_count":1,"max_retries":3,"queue":"q","timeout_ms":10})");
    ASSERT_TRUE(job);
    const auto& j = std::get<scheduler::Job>(*job);
    EXPECT_FALSE(j.namespace_);
    EXPECT_FALSE(j.metadata);
    EXPECT_FALSE(j.lease);
    EXPECT_TRUE(j.disabled_middleware.empty());
    EXPECT_EQ(frame_payload_len(*job), 4u);
    // Eight elements after the type are enough: the eighth is the null namespace, and the members
    // after it take their defaults. With seven the same array is refused.
    EXPECT_TRUE(decode_scheduler_message(R"(["job","a","t",0,0,0,"q",5,null])"));
    auto ack = decode_scheduler_message(R"({"type":"hello_ack","scheduler_id":"s","protocol_version":1})");
    ASSERT_TRUE(ack);
    EXPECT_TRUE(std::get<scheduler::HelloAck>(*ack).capabilities.empty());
}

}  // namespace
}  // namespace kestro::protocol
