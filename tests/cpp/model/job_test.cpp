/*
 * Tests the building blocks of a job: id generation, saturating time arithmetic, status names and
 * codes, and how Job::from_new turns a request into a pending job. The id and creation time checks
 * read the real clock, so they compare against now_ms taken around the call, not against fixed
 * values.
 */
#include "core/model/job.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro {
namespace {

TEST(Uuid, TextFormAndVersion) {
    // The two patterns differ only in the version digit that opens the third group; the digit
    // opening the fourth, 8 to b, is the variant.
    const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::regex v7("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(std::regex_match(uuid_v4(), v4));
        EXPECT_TRUE(std::regex_match(uuid_v7(), v7));
    }
}

TEST(Uuid, V7IsStrictlyIncreasingWithinOneMillisecondAndCarriesTheTime) {
    const std::int64_t before = now_ms();
    std::string prev = uuid_v7();
    // Far more ids than fit one millisecond's counter: order must hold across the carry too.
    for (int i = 0; i < 20000; ++i) {
        std::string next = uuid_v7();
        // Plain string comparison is enough, since the ids have a fixed width and use lowercase
        // hex, whose characters sort in numeric order.
        ASSERT_LT(prev, next);
        prev = std::move(next);
    }
    // A version 7 id starts with 48 bits of epoch milliseconds, which are 12 hex digits: 8 before
    // the first hyphen and 4 after it.
    const std::string hex = prev.substr(0, 8) + prev.substr(9, 4);
    const auto ms = static_cast<std::int64_t>(std::stoull(hex, nullptr, 16));
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, now_ms() + 20);  // the counter carry may run a few milliseconds ahead
}

TEST(Uuid, V4IsNotRepeated) {
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(seen.insert(uuid_v4()).second);
}

TEST(Clock, SaturatingArithmetic) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(saturating_add(max, 1), max);
    EXPECT_EQ(saturating_add(min, -1), min);
    EXPECT_EQ(saturating_add(5, -7), -2);
    EXPECT_EQ(saturating_sub(min, 1), min);
    EXPECT_EQ(saturating_sub(max, -1), max);
    // max / 2 + 1 is 2^62, and doubling it gives 2^63, one more than the maximum, so the smallest
    // possible overflow is tested.
    EXPECT_EQ(saturating_mul(max / 2 + 1, 2), max);
    EXPECT_EQ(saturating_mul(max, -2), min);
    EXPECT_EQ(saturating_mul(-3, 1000), -3000);
    EXPECT_GT(now_ms(), 1'600'000'000'000);
}

TEST(JobStatus, NamesAndCodes) {
    for (std::int32_t code = 0; code <= 5; ++code) {
        const auto s = static_cast<JobStatus>(code);
        auto back = job_status_from_name(job_status_name(s));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, s);
        EXPECT_EQ(job_status_from_code(code), s);
    }
    // An unknown code falls back to Pending without an error, whereas an unknown name is refused.
    EXPECT_EQ(job_status_from_code(std::int32_t{6}), JobStatus::Pending);
    EXPECT_EQ(job_status_from_code(std::int64_t{-1}), JobStatus::Pending);
    auto bad = job_status_from_name("pending");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(),
              "json error: unknown variant `pending`, expected one of `Pending`, `Running`, `Complete`, `Failed`, "
              "`Dead`, `Cancelled`");
    EXPECT_TRUE(is_terminal(JobStatus::Complete));
    EXPECT_TRUE(is_terminal(JobStatus::Dead));
    EXPECT_TRUE(is_terminal(JobStatus::Cancelled));
    // Failed does not end a job, unlike Dead.
    EXPECT_FALSE(is_terminal(JobStatus::Failed));
    EXPECT_FALSE(is_terminal(JobStatus::Running));
}

TEST(Job, FromNewFillsTheEngineFields) {
    NewJob req;
    req.task_name = "send";
    req.queue = "emails";
    req.payload = {1, 2, 3};
    req.priority = -5;
    req.max_retries = 3;
    req.timeout_ms = 30000;
    req.scheduled_at = 1234;
    req.expires_at = 99;
    req.namespace_ = "tenant";
    req.depends_on = {"a", "b"};
    const std::int64_t before = now_ms();
    // The copying call has to come first, because the next one moves the request's contents out.
    const Job from_copy = Job::from_new(req);
    const Job job = Job::from_new(std::move(req));
    EXPECT_EQ(job.id.size(), 36u);
    EXPECT_NE(job.id, from_copy.id);
    EXPECT_EQ(job.status, JobStatus::Pending);
    EXPECT_GE(job.created_at, before);
    EXPECT_EQ(job.retry_count, 0);
    EXPECT_TRUE(job.has_deps);
    EXPECT_FALSE(job.cancel_requested);
    EXPECT_EQ(job.payload, (Bytes{1, 2, 3}));
    EXPECT_EQ(job.priority, -5);
    EXPECT_EQ(job.scheduled_at, 1234);
    EXPECT_EQ(job.expires_at, 99);
    EXPECT_EQ(job.namespace_, "tenant");
    EXPECT_FALSE(job.started_at || job.completed_at || job.result || job.error || job.progress);
    // Read after the move on purpose: from_new must take has_deps from this list but leave the
    // list itself in place.
    EXPECT_EQ(req.depends_on.size(), 2u);  // left for the caller's dependency rows
    EXPECT_TRUE(from_copy.has_deps);
    EXPECT_EQ(from_copy.payload, job.payload);
    NewJob plain;
    EXPECT_FALSE(Job::from_new(std::move(plain)).has_deps);
}

}  // namespace
}  // namespace kestro
