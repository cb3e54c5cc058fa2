// The job_steps payload: its exact bytes, reading it back, and every malformed form.
#include <gtest/gtest.h>

#include "core/protocol/step_snapshot.hpp"

namespace kestro::protocol {
namespace {

using step::StepRecord;

// Copies by the view's length, so the terminator of a string literal stays out of the payload.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Compares the encoder with literal bytes as well as with the reader, because a round trip alone
// would still pass if both sides changed the format together.
TEST(StepSnapshot, EncodesAndReadsBack) {
    EXPECT_EQ(encode_step_snapshot_entries({}), bytes("[]\n"));
    auto empty = read_step_snapshot("j", bytes("[]\n"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // The second and third records keep two cases apart: an empty result is written as result_len
    // 0, no result as null, and both must come back as they were.
    const std::vector<StepRecord> records = {
        {"j", 0, "a#0", StepKind::Run, bytes("xy"), std::nullopt, 10},
        {"j", 1, "b:k", StepKind::Run, Bytes{}, std::nullopt, 11},
        {"j", 2, "sleep#0", StepKind::Sleep, std::nullopt, 99, 12},
        {"j", 3, "c#0", StepKind::Run, bytes("12345"), std::nullopt, 13},
    };
    const Bytes encoded = encode_step_snapshot_entries(records);
    // The results follow the newline in record order with nothing between them, so only result_len
    // tells the reader where to cut: 2 bytes for "xy", 0, none, then 5 for "12345".
    const std::string expected_line =
        R"([{"seq":0,"step_key":"a#0","kind":"run","result_len":2,"wake_at":null,"created_at":10},)"
        R"({"seq":1,"step_key":"b:k","kind":"run","result_len":0,"wake_at":null,"created_at":11},)"
        R"({"seq":2,"step_key":"sleep#0","kind":"sleep","result_len":null,"wake_at":99,"created_at":12},)"
        R"({"seq":3,"step_key":"c#0","kind":"run","result_len":5,"wake_at":null,"created_at":13}])";
    EXPECT_EQ(encoded, bytes(expected_line + "\nxy12345"));
    auto back = read_step_snapshot("j", encoded);
    ASSERT_TRUE(back) << back.error().message();
    // The job id is not in the payload; the reader fills it in from its first argument, so the
    // records match only because "j" is passed.
    EXPECT_EQ(*back, records);
}

TEST(StepSnapshot, MalformedPayloads) {
    // The counts in the messages follow from the payloads: result_len 10 with "abcd" behind it
    // gives 4 of 10, and result_len 1 with "abc" leaves 2 bytes over.
    const struct {
        std::string payload;
        const char* error;
    } cases[] = {
        {"[]", "the step snapshot for job j has no metadata line"},
        {"{}\n", "the step snapshot for job j has an unreadable metadata line: invalid type: map, expected a sequence"},
        {"7\n", "the step snapshot for job j has an unreadable metadata line: invalid type: integer `7`, expected a sequence"},
        {"[] x\n", "the step snapshot for job j has an unreadable metadata line: trailing characters"},
        {"[{\"seq\":0,\"step_key\":\"a\",\"kind\":\"run\"}]\n",
         "the step snapshot for job j has an unreadable metadata line: missing field `created_at`"},
        {"[{\"seq\":0,\"step_key\":\"a\",\"kind\":\"run\",\"result_len\":10,\"created_at\":1}]\nabcd",
         "the step snapshot for job j is truncated at step a (4 of 10 bytes)"},
        {"[{\"seq\":0,\"step_key\":\"a\",\"kind\":\"run\",\"result_len\":1,\"created_at\":1}]\nabc",
         "the step snapshot for job j carries 2 byte(s) no step claims"},
        {"[]\nzz", "the step snapshot for job j carries 2 byte(s) no step claims"},
    };
    for (const auto& c : cases) {
        auto r = read_step_snapshot("j", bytes(c.payload));
        // Stops at the first payload that is accepted, since error() may only be read on a failed
        // result.
        ASSERT_FALSE(r) << c.payload;
        EXPECT_TRUE(r.error().is<QueueError::Other>());
        EXPECT_EQ(r.error().message(), c.error);
    }
    // Members the entry does not define are ignored; a missing or null result_len means no result.
    auto ok = read_step_snapshot(
        "j", bytes(R"([{"seq":0,"step_key":"a","kind":"sleep","created_at":1,"extra":[1]},{"seq":1,"step_key":"b","kind":"run","result_len":null,"created_at":2}])"
                   "\n"));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_FALSE((*ok)[0].result);
    EXPECT_FALSE((*ok)[1].result);
}

}  // namespace
}  // namespace kestro::protocol
