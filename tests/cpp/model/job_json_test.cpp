/*
 * Pins the JSON form of Job: the exact text the writer gives, what the reader accepts beyond that
 * text, and the messages it refuses with. bare_job and full_job supply the two extremes for
 * writing and round trips, while job_doc_with builds a small valid document and changes one field
 * of it for the reader tests. Key order, null for absent values and the position of each field in
 * the array form are all part of the contract, so a change to Job's fields has to be carried
 * through here.
 */
#include <gtest/gtest.h>

#include "core/model/job.hpp"

namespace kestro {
namespace {

// Leaves every optional field unset, so the written text shows each of them as null. The id and
// times are fixed, which lets the test compare the whole document.
Job bare_job() {
    Job j;
    j.id = "0190a8e2-7b1c-7000-8000-000000000001";
    j.queue = "default";
    j.task_name = "t";
    j.payload = {};
    j.priority = -5;
    j.created_at = 1000;
    j.scheduled_at = 2000;
    j.max_retries = 3;
    j.timeout_ms = 300000;
    return j;
}

// Fills the fields with values that are easy to lose on a round trip: the limits of the integer
// types, zero and negative times, empty strings and text that needs escaping.
Job full_job() {
    Job j = bare_job();
    j.payload = {0, 10, 255};
    j.status = JobStatus::Cancelled;
    j.started_at = -1;
    j.completed_at = std::numeric_limits<std::int64_t>::max();
    j.retry_count = std::numeric_limits<std::int32_t>::min();
    // Present but empty, which has to be written as [] and not as null, or reading it back would
    // give a job without a result.
    j.result = Bytes{};
    // Mixes quotes, a newline, a tab, a multi-byte UTF-8 character and a bare control byte, which
    // JSON allows only in escaped form.
    j.error = "boom \"quoted\"\n\ttab \xe2\x9c\x93 \x01";
    j.unique_key = "";
    j.progress = 100;
    j.metadata = R"({"__origin_job_id":"x"})";
    j.notes = R"({"topic":"t","subscription":"s"})";
    j.cancel_requested = true;
    j.expires_at = 0;
    j.result_ttl_ms = std::numeric_limits<std::int64_t>::min();
    j.namespace_ = "tenant";
    j.has_deps = true;
    j.debounce_key = "k";
    return j;
}

TEST(JobJson, BareJobWritesAllKeysWithNulls) {
    auto text = bare_job().to_json();
    ASSERT_TRUE(text);
    // The comparison is byte for byte, so it fixes the key order and the absence of spaces as well
    // as the values.
    EXPECT_EQ(*text,
              R"({"id":"0190a8e2-7b1c-7000-8000-000000000001","queue":"default","task_name":"t","payload":[],)"
              R"("status":"Pending","priority":-5,"created_at":1000,"scheduled_at":2000,"started_at":null,)"
              R"("completed_at":null,"retry_count":0,"max_retries":3,"result":null,"error":null,"timeout_ms":300000,)"
              R"("unique_key":null,"progress":null,"metadata":null,"notes":null,"cancel_requested":false,)"
              R"("expires_at":null,"result_ttl_ms":null,"namespace":null,"has_deps":false,"debounce_key":null})");
}

TEST(JobJson, RoundTripsExactly) {
    for (const Job& job : {bare_job(), full_job()}) {
        auto text = job.to_json();
        ASSERT_TRUE(text);
        auto back = Job::from_json(*text);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, job);
        // Writing the job read back must give the same bytes, which also catches a difference that
        // the equality of Job might not look at.
        EXPECT_EQ(*back->to_json(), *text);
    }
    auto text = full_job().to_json();
    EXPECT_NE(text->find(R"("payload":[0,10,255])"), std::string::npos);
    EXPECT_NE(text->find(R"("result":[])"), std::string::npos);  // empty, not absent
    EXPECT_NE(text->find(R"("status":"Cancelled")"), std::string::npos);
}

TEST(JobJson, ReaderAcceptsTheOtherForms) {
    const std::string required =
        R"("id":"a","queue":"q","task_name":"t","payload":[1],"priority":0,"created_at":1,"scheduled_at":2,)"
        R"("retry_count":0,"max_retries":1,"timeout_ms":5,"cancel_requested":false)";
    // Minimal document: has_deps defaults to false, optional fields to absent; unknown keys are skipped.
    auto j = Job::from_json("{" + required + R"(,"status":{"Running":null},"topic":"x","extra":[1,{"a":2}]})");
    // The status was given as an object with the variant name as key and null as its content,
    // which reads the same as the plain string.
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ(j->status, JobStatus::Running);
    EXPECT_FALSE(j->has_deps);
    EXPECT_FALSE(j->namespace_);
    // Explicit nulls read as absent.
    auto n = Job::from_json("{" + required + R"(,"status":"Dead","error":null,"progress":null,"namespace":null})");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->status, JobStatus::Dead);
    // The positional array form.
    auto arr = Job::from_json(
        R"(["a","q","t",[1],"Failed",0,1,2,null,null,0,1,null,"e",5,null,7,null,null,true,null,null,"ns",true,null])");
    ASSERT_TRUE(arr) << arr.error().message();
    // Elements are matched by position, counted from zero: status is 4, progress 16,
    // cancel_requested 19, namespace 22 and has_deps 23.
    EXPECT_EQ(arr->status, JobStatus::Failed);
    EXPECT_EQ(arr->progress, 7);
    EXPECT_EQ(arr->namespace_, "ns");
    EXPECT_TRUE(arr->has_deps && arr->cancel_requested);
}

// A valid document with one key's value replaced (or the key dropped when the value is empty).
std::string job_doc_with(const std::string& key, const std::string& value) {
    // Holds just the keys a document needs, each value already written as JSON text, so strings
    // carry their own quotes.
    const std::pair<const char*, const char*> fields[] = {
        {"id", R"("a")"},       {"queue", R"("q")"},   {"task_name", R"("t")"}, {"payload", "[1]"},
        {"status", R"("Pending")"}, {"priority", "0"}, {"created_at", "1"},     {"scheduled_at", "2"},
        {"retry_count", "0"},   {"max_retries", "1"},  {"timeout_ms", "5"},     {"cancel_requested", "false"},
    };
    std::string out = "{";
    for (const auto& [k, v] : fields) {
        // The replacement is pasted in unchecked, so it may smuggle in more than one value: for
        // queue, the text "q","queue":"again" yields the key twice.
        const std::string val = k == key ? value : v;
        if (val.empty()) continue;
        // A size of one means only the opening brace is there, so no comma is due. Testing the
        // output and not the loop position keeps this right when the first field is dropped.
        if (out.size() > 1) out += ",";
        out += "\"" + std::string(k) + "\":" + val;
    }
    return out + "}";
}

TEST(JobJson, ReaderErrors) {
    struct Case {
        std::string text;
        std::string message_start;
    };
    // Numbers sit just past their limits: 2147483648 is one above the i32 maximum and
    // 9223372036854775808 one above the i64 maximum. For text that breaks off, the message names
    // the innermost thing still open: object, string or list.
    const Case cases[] = {
        {job_doc_with("cancel_requested", ""), "json error: missing field `cancel_requested`"},
        {job_doc_with("id", ""), "json error: missing field `id`"},
        {job_doc_with("queue", R"("q","queue":"again")"), "json error: duplicate field `queue`"},
        {job_doc_with("priority", R"(0,"progress":2147483648)"),
         "json error: invalid value: integer `2147483648`, expected i32"},
        {job_doc_with("created_at", "9223372036854775808"),
         "json error: invalid value: integer `9223372036854775808`, expected i64"},
        {job_doc_with("priority", "1.5"), "json error: invalid type: floating point `1.5`, expected i32"},
        {job_doc_with("payload", "[-1]"), "json error: invalid value: integer `-1`, expected u8"},
        {job_doc_with("payload", "null"), "json error: invalid type: null, expected a sequence of u8"},
        {job_doc_with("cancel_requested", "0"), "json error: invalid type: integer `0`, expected a boolean"},
        {job_doc_with("status", R"("pending")"),
         "json error: unknown variant `pending`, expected one of `Pending`, `Running`, `Complete`, `Failed`, "
         "`Dead`, `Cancelled`"},
        {job_doc_with("status", "0"), "json error: expected value at line 1"},
        {job_doc_with("status", "null"), "json error: expected value at line 1"},
        {job_doc_with("status", R"(["Pending"])"), "json error: expected value at line 1"},
        {"", "json error: EOF while parsing a value at line 1 column 0"},
        {R"({"id":"a","queue":"q")", "json error: EOF while parsing an object at line 1"},
        {R"({"id":"a","queue":"q)", "json error: EOF while parsing a string at line 1"},
        {R"({"id":"a","payload":[1,2)", "json error: EOF while parsing a list at line 1"},
        {R"({"id":"a","queue":})", "json error: expected value at line 1"},
        {job_doc_with("status", R"({"Pending":1})"), "json error: invalid type: integer `1`, expected unit"},
        {job_doc_with("status", R"({"Pending":null,"Dead":null})"), "json error: invalid length"},
        {job_doc_with("id", R"("a")") + "  x", "json error: trailing characters"},
        {R"(["a","q"])", "json error: invalid length 2, expected 25 elements"},
        {"null", "json error: invalid type: null, expected struct Job"},
    };
    for (const auto& c : cases) {
        auto r = Job::from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        // Only the start is compared, so the column and other trailing detail of a message are
        // left free.
        EXPECT_EQ(r.error().message().substr(0, c.message_start.size()), c.message_start) << r.error().message();
        EXPECT_TRUE(r.error().is<QueueError::Json>());
    }
    // Shows that the helper's document is valid when nothing is really changed, so the refusals
    // above come from the altered field.
    ASSERT_TRUE(Job::from_json(job_doc_with("id", R"("a")")));
}

// Byte arrays of a large document are read straight from the text; a value out of the writer's form
// anywhere in them (among the first ones, in the middle, among the last few) is refused or read as
// the strict reader does.
TEST(JobJson, LargeByteArraysReadAsTheStrictReaderDoes) {
    std::string values;
    Bytes bytes;
    // 37 shares no factor with 256, so each run of 256 steps goes through every byte value once:
    // 0, 37, 74, 111, 148, 185, 222, 3 and so on. One, two and three digit numbers are thus mixed
    // throughout.
    for (int i = 0; i < 3000; ++i) {
        const int v = (i * 37) % 256;
        values += (i ? "," : "") + std::to_string(v);
        bytes.push_back(static_cast<std::uint8_t>(v));
    }
    auto read = [](const std::string& array) { return Job::from_json(job_doc_with("payload", "[" + array + "]")); };
    auto joined = [](std::initializer_list<const Bytes*> parts) {
        Bytes out;
        for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
        return out;
    };
    const Bytes last_few{7, 25, 255, 0, 1, 10, 200, 99};
    auto j = read(values + ",7,25,255,0,1,10,200,99");
    ASSERT_TRUE(j) << j.error().message();
    EXPECT_EQ(j->payload, joined({&bytes, &last_few}));

    struct Case {
        std::string odd;            // a value that is not in the writer's form
        std::string message_start;  // empty: read as the strict reader reads it, into `value`
        Bytes value;
    };
    // Blanks around a number are legal JSON and are read, while a leading zero, a missing value, a
    // fraction, a string or a number outside 0 to 255 is refused.
    const Case cases[] = {
        {"256", "json error: invalid value: integer `256`, expected u8", {}},
        {"1000", "json error: invalid value: integer `1000`, expected u8", {}},
        {"-1", "json error: invalid value: integer `-1`, expected u8", {}},
        {"01", "json error:", {}},
        {"", "json error:", {}},
        {"1.5", "json error: invalid type: floating point `1.5`, expected u8", {}},
        {R"("x")", "json error: invalid type: string", {}},
        {" 9", "", {9}},
        {"9 ", "", {9}},
    };
    for (const auto& c : cases) {
        // Puts the odd value first, between two full runs, and last. An empty odd value therefore
        // gives a leading comma, a doubled comma and a trailing comma.
        const std::pair<std::string, Bytes> arrays[] = {
            {c.odd + "," + values, joined({&c.value, &bytes})},
            {values + "," + c.odd + "," + values, joined({&bytes, &c.value, &bytes})},
            {values + "," + c.odd, joined({&bytes, &c.value})},
        };
        for (const auto& [array, want] : arrays) {
            auto r = read(array);
            // For the refused cases the expected bytes go unused; only the message matters.
            if (c.message_start.empty()) {
                ASSERT_TRUE(r) << "[" << c.odd << "]: " << r.error().message();
                EXPECT_EQ(r->payload, want) << "[" << c.odd << "]";
            } else {
                ASSERT_FALSE(r) << "[" << c.odd << "] was read";
                EXPECT_EQ(r.error().message().substr(0, c.message_start.size()), c.message_start)
                    << r.error().message();
            }
        }
    }
}

TEST(JobJson, FieldPositions) {
    // The positions are those of the array form. There are 25 fields, 0 to 24, and 25 stands for a
    // key that is not one of them; the match is case-sensitive, so Namespace is unknown.
    EXPECT_EQ(Job::from_json_fields("id"), 0u);
    EXPECT_EQ(Job::from_json_fields("status"), 4u);
    EXPECT_EQ(Job::from_json_fields("namespace"), 22u);
    EXPECT_EQ(Job::from_json_fields("debounce_key"), 24u);
    EXPECT_EQ(Job::from_json_fields("Namespace"), 25u);
    EXPECT_EQ(Job::from_json_fields("topic"), 25u);
}

TEST(JobJson, InvalidUtf8IsAWriterError) {
    Job j = bare_job();
    // The byte c3 opens a two-byte UTF-8 sequence, but 28 is a plain parenthesis and cannot
    // continue it. The writer has to report this instead of emitting broken text.
    j.error = std::string("\xc3\x28");
    auto text = j.to_json();
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().is<QueueError::Json>());
}

}  // namespace
}  // namespace kestro
