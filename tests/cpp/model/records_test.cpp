/*
 * Checks that the stored record types keep their exact JSON form, and that step failure kinds are
 * named, read and turned into errors as expected. Most records go through expect_round_trip, which
 * compares the written text, the record read back and the text written again. The other tests
 * cover what a plain round trip can't show: defaults for absent keys, required keys, refused input
 * and field indexes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/model/circuit_breaker_state.hpp"
#include "core/model/dead_job_entry.hpp"
#include "core/model/history_records.hpp"
#include "core/model/step_failure.hpp"
#include "core/util/json_reader.hpp"
#include "core/util/json_writer.hpp"

namespace kestro {
namespace {

// Writes, reads back, compares, and writes again to the same text.
template <class R>
void expect_round_trip(const R& record, const std::string& expected_text = "") {
    // An ASSERT in this helper leaves only the helper, so the calling test goes on to its next
    // record.
    auto text = record.to_json();
    ASSERT_TRUE(text);
    // An empty expected text means that only the round trip is checked, not the wording.
    if (!expected_text.empty()) {
        EXPECT_EQ(*text, expected_text);
    }
    auto back = R::from_json(*text);
    ASSERT_TRUE(back) << back.error().message() << " in " << *text;
    EXPECT_TRUE(*back == record) << *text;
    // The second write must match the first byte for byte, which also catches a value that changes
    // form on reading.
    EXPECT_EQ(*back->to_json(), *text);
}

TEST(Records, RoundTripExactly) {
    // The values are given by position, so they must follow the member order. Metadata is a string
    // that happens to contain JSON: it is written with escaped quotes, not as a nested object.
    DeadJobEntry dead{"d1", "j1", "q", "t", {0, 255}, "boom", 3, 1700000000000, R"({"m":1})", std::nullopt, -2, 5,
                      60000, 86400000, "ns", 2, true, "o1", R"({"orig":true})"};
    expect_round_trip(dead,
                      R"({"id":"d1","original_job_id":"j1","queue":"q","task_name":"t","payload":[0,255],)"
                      R"("error":"boom","retry_count":3,"failed_at":1700000000000,"metadata":"{\"m\":1}",)"
                      R"("notes":null,"priority":-2,"max_retries":5,"timeout_ms":60000,"result_ttl_ms":86400000,)"
                      R"("namespace":"ns","dlq_retry_count":2,"shed":true,"origin_job_id":"o1",)"
                      R"("job_metadata":"{\"orig\":true}"})");
    // A record with nothing set must also be readable again, so its empty and absent values have
    // to pass the reader's required-key rules.
    expect_round_trip(DeadJobEntry{});

    CircuitBreakerState cb;
    cb.task_name = "t";
    // The state is written as its number, here 2. The probe limit isn't set in this test, so the 5
    // in the expected text is the member's default.
    cb.state = CircuitBreakerState::kHalfOpen;
    cb.failure_count = 4;
    cb.opened_at = 5;
    cb.threshold = 5;
    cb.window_ms = 60000;
    cb.cooldown_ms = 30000;
    cb.half_open_success_rate = 1.0;
    expect_round_trip(cb, R"({"task_name":"t","state":2,"failure_count":4,"last_failure_at":null,"opened_at":5,)"
                          R"("half_open_at":null,"threshold":5,"window_ms":60000,"cooldown_ms":30000,)"
                          R"("half_open_max_probes":5,"half_open_success_rate":1.0,"half_open_probe_count":0,)"
                          R"("half_open_success_count":0,"half_open_failure_count":0})");
    // 0.30000000000000004 needs all its digits, so a writer that rounded would fail the
    // comparison.
    cb.half_open_success_rate = 0.1 + 0.2;
    expect_round_trip(cb);

    expect_round_trip(MetricEntry{"m", "t", "j", 1234567890123, -1, true, 42, std::nullopt},
                      R"({"id":"m","task_name":"t","job_id":"j","wall_time_ns":1234567890123,"memory_bytes":-1,)"
                      R"("succeeded":true,"recorded_at":42,"namespace":null})");
    // Empty bytes are written as [] and an absent error as null, so the two stay distinct after
    // reading.
    expect_round_trip(ReplayHistoryEntry{"r", "o", "n", 7, Bytes{1}, Bytes{}, std::nullopt, "e"},
                      R"({"id":"r","original_job_id":"o","replay_job_id":"n","replayed_at":7,)"
                      R"("original_result":[1],"replay_result":[],"original_error":null,"replay_error":"e"})");
    expect_round_trip(JobError{"e", "j", 2, "", 9},
                      R"({"id":"e","job_id":"j","attempt":2,"error":"","failed_at":9})");
    expect_round_trip(LogEntry{"l", "j", "t", "INFO", "hi\u00e9", R"({"k":1})", 3, "ns"},
                      R"({"id":"l","job_id":"j","task_name":"t","level":"INFO","message":"hi)" "\xc3\xa9" R"(",)"
                      R"("extra":"{\"k\":1}","logged_at":3,"namespace":"ns"})");
    expect_round_trip(PeriodicEntry{"p", "t", "0 * * * * *", Bytes{1, 2}, std::nullopt, "q", true, std::nullopt,
                                    60000, "Europe/Berlin"},
                      R"({"name":"p","task_name":"t","cron_expr":"0 * * * * *","args":[1,2],"kwargs":null,)"
                      R"("queue":"q","enabled":true,"last_run":null,"next_run":60000,"timezone":"Europe/Berlin"})");
    // A limit of 0 and no limit at all are different settings: 0 stays 0 and an absent one becomes
    // null.
    expect_round_trip(RetentionConfig{86400000, std::nullopt, 1, std::nullopt, 0},
                      R"({"archived_jobs_ttl_ms":86400000,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":1,)"
                      R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":0})");
}

TEST(Records, DefaultsAndRequiredKeys) {
    // Only required keys are given here. The keys left out, such as error, notes and shed, fall
    // back to defaults instead of failing.
    auto dead = DeadJobEntry::from_json(
        R"({"id":"d","original_job_id":"j","queue":"q","task_name":"t","payload":[],"retry_count":0,)"
        R"("failed_at":1,"priority":0,"max_retries":0,"timeout_ms":5})");
    ASSERT_TRUE(dead) << dead.error().message();
    EXPECT_EQ(dead->dlq_retry_count, 0);
    EXPECT_FALSE(dead->shed);
    // The same text without timeout_ms, which shows that this key has no default on reading.
    auto no_timeout = DeadJobEntry::from_json(
        R"({"id":"d","original_job_id":"j","queue":"q","task_name":"t","payload":[],"retry_count":0,)"
        R"("failed_at":1,"priority":0,"max_retries":0})");
    ASSERT_FALSE(no_timeout);
    // The first 38 characters end just after the key name, which leaves the position out of the
    // comparison.
    EXPECT_EQ(no_timeout.error().message().substr(0, 38), "json error: missing field `timeout_ms`");

    // The half-open settings are absent, so the probe limit falls back to 5 and the success rate
    // to 0.8, while the counters start at 0.
    auto cb = CircuitBreakerState::from_json(
        R"({"task_name":"t","state":1,"failure_count":3,"threshold":5,"window_ms":10,"cooldown_ms":20})");
    ASSERT_TRUE(cb) << cb.error().message();
    EXPECT_EQ(cb->half_open_max_probes, 5);
    EXPECT_EQ(cb->half_open_success_rate, 0.8);
    EXPECT_EQ(cb->half_open_probe_count + cb->half_open_success_count + cb->half_open_failure_count, 0);

    CircuitBreakerState nan_rate = *cb;
    // NaN is written as null and null is read as NaN. It never equals itself, so the test looks at
    // this one field with isnan.
    nan_rate.half_open_success_rate = std::nan("");
    auto text = nan_rate.to_json();
    EXPECT_NE(text->find(R"("half_open_success_rate":null)"), std::string::npos);
    EXPECT_TRUE(std::isnan(CircuitBreakerState::from_json(*text)->half_open_success_rate));

    auto job_error = JobError::from_json(R"({"id":"e","job_id":"j","attempt":1,"error":null,"failed_at":1})");
    ASSERT_FALSE(job_error);  // error is never null
    // The two levels differ and stand apart in the text. The reader reports the repeat instead of
    // letting the last one win.
    auto dup = LogEntry::from_json(
        R"({"id":"l","job_id":"j","task_name":"t","level":"x","message":"m","logged_at":1,"level":"y"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message().substr(0, 35), "json error: duplicate field `level`");
    // Each retention limit is optional, so an empty object is a complete configuration.
    EXPECT_TRUE(RetentionConfig::from_json("{}"));
}

TEST(Records, FieldIndexes) {
    // Indexes count from 0 in JSON key order. A name that isn't a field gives the number of
    // fields: DeadJobEntry has 19, so job_metadata is 18 and "topic" gives 19. Callers must
    // compare with that count before using the index. Case matters too, as "State" isn't found.
    EXPECT_EQ(DeadJobEntry::field_index("job_metadata"), 18u);
    EXPECT_EQ(DeadJobEntry::field_index("topic"), 19u);
    EXPECT_EQ(CircuitBreakerState::field_index("half_open_failure_count"), 13u);
    EXPECT_EQ(CircuitBreakerState::field_index("State"), 14u);
    EXPECT_EQ(PeriodicEntry::field_index("timezone"), 9u);
    EXPECT_EQ(PeriodicEntry::field_index("namespace"), 10u);
    EXPECT_EQ(MetricEntry::field_index("namespace"), 7u);
    EXPECT_EQ(ReplayHistoryEntry::field_index("x"), 8u);
    EXPECT_EQ(LogEntry::field_index("extra"), 5u);
}

TEST(StepFailure, NamesAndRefusals) {
    EXPECT_EQ(*step_failure_kind_from_name("permanent"), StepFailureKind::Permanent);
    auto cap = step_failure_kind_from_name("Permanent");
    ASSERT_FALSE(cap);
    // There is no position in this message because a bare name was checked, not a place in a JSON
    // text.
    EXPECT_EQ(cap.error().message(),
              "json error: unknown variant `Permanent`, expected one of `retryable`, `permanent`, `superseded`");
    EXPECT_EQ(*step_kind_from_name("sleep"), StepKind::Sleep);
    EXPECT_FALSE(step_kind_from_name("Run"));

    // As a field of a message: name, {"name":null} or index; index 3 is refused.
    StepFailureKind kind = StepFailureKind::Retryable;
    // The target writes through to kind, so the array can be const while each read changes the
    // variable.
    const std::array<json::Field, 1> fields = {{{"failure", true, step_failure_kind_target(kind)}}};
    ASSERT_TRUE(json::read_object(R"({"failure":{"superseded":null}})", fields));
    EXPECT_EQ(kind, StepFailureKind::Superseded);
    ASSERT_TRUE(json::read_object(R"({"failure":1})", fields));
    EXPECT_EQ(kind, StepFailureKind::Permanent);
    auto bad = json::read_object(R"({"failure":3})", fields);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("variant index 0 <= i < 3"), std::string::npos);
    // The refused index 3 left kind alone: it is still Permanent from the read before. Writing
    // uses the name, whichever form was read.
    EXPECT_EQ(*json::write_object(fields), R"({"failure":"permanent"})");

    // The failure kind picks the error variant. Without a reason, a retryable refusal gets a stock
    // sentence that names the job.
    const auto retry = step_commit_refused_error("j1", std::nullopt, StepFailureKind::Retryable);
    EXPECT_TRUE(retry.is<QueueError::Other>());
    EXPECT_EQ(retry.message(), "a step commit for job j1 was refused without saying why");
    // For a superseded step the given reason is dropped, and the message names only the job whose
    // claim was lost.
    const auto superseded = step_commit_refused_error("j1", "whatever", StepFailureKind::Superseded);
    EXPECT_TRUE(superseded.is<QueueError::ExecutionClaimLost>());
    EXPECT_EQ(superseded.message(), "execution claim lost for job j1");
    // A permanent refusal passes the reason on word for word, with no prefix and no job id.
    const auto permanent = step_commit_refused_error("j1", "bad step", StepFailureKind::Permanent);
    EXPECT_TRUE(permanent.is<QueueError::StepRefused>());
    EXPECT_EQ(permanent.message(), "bad step");
}

}  // namespace
}  // namespace kestro
