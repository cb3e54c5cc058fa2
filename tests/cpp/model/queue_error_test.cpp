/*
 * Fixes the text and the numbering of the queue's error type. A table pairs one or more errors of
 * each variant with the full message expected, and a second test pins the first, a middle and the
 * last ordinal. Both act as a contract: changed wording or a reordered variant fails here.
 */
#include "core/model/queue_error.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kestro {
namespace {

struct MessageCase {
    QueueError error;
    std::string expected;
};

TEST(QueueError, MessagesFollowTheirTemplates) {
    // This variant carries its details through a shared pointer, so the report is built before the
    // table.
    auto report = std::make_shared<StepSequenceChange>(StepSequenceChange{"j1", 3, "a,b,c", "a,b,d", "c", "d"});
    // Rows follow the variant order. Some details drop out when empty: Pool leaves off the colon
    // and reason, and Json leaves off the position when line and column are 0. JobNotFound keeps
    // its prefix and trailing space even for an empty id. StepRefused and Other add no prefix, so
    // their text must make sense alone.
    const std::vector<MessageCase> cases = {
        {QueueError::Storage{"disk I/O error"}, "storage error: disk I/O error"},
        {QueueError::Pool{""}, "connection pool error: timed out waiting for connection"},
        {QueueError::Pool{"refused"}, "connection pool error: timed out waiting for connection: refused"},
        {QueueError::Redis{"boom"}, "redis error: boom"},
        {QueueError::Json{{"missing field `id`", 1, 7}}, "json error: missing field `id` at line 1 column 7"},
        {QueueError::Json{{"EOF", 0, 0}}, "json error: EOF"},
        {QueueError::JobNotFound{"abc"}, "job not found: abc"},
        {QueueError::JobNotFound{""}, "job not found: "},
        {QueueError::TaskNotRegistered{"t"}, "task not registered: t"},
        {QueueError::Serialization{"s"}, "serialization error: s"},
        {QueueError::Worker{"w"}, "worker error: w"},
        {QueueError::Scheduler{"x"}, "scheduler error: x"},
        {QueueError::RateLimitExceeded{"q"}, "rate limit exceeded for: q"},
        {QueueError::QueueFull{"emails", 10, 10}, "queue 'emails' is full: 10 pending >= max_pending 10"},
        {QueueError::JobTimedOut{"j"}, "job timed out: j"},
        {QueueError::Config{"c"}, "config error: c"},
        {QueueError::DependencyNotFound{"d"}, "dependency not found: d"},
        {QueueError::LockNotAcquired{"l"}, "lock not acquired: l"},
        {QueueError::SettingConflict{"k"}, "setting 'k' was changed by another writer on every attempt"},
        {QueueError::ContractTooNew{3, 2},
         "storage requires contract 3, but this build speaks contract 2:          upgrade this process, or lower "
         "the floor from one that is already current"},
        {QueueError::ExecutionClaimLost{"j9"}, "execution claim lost for job j9"},
        {QueueError::StepDivergence{"j", "a", "b", -2}, "step divergence on job j at position -2: expected a, found b"},
        {QueueError::StepSequenceChanged{report},
         "step sequence changed for job j1 at position 3\n  recorded: a,b,c\n  running:  a,b,d\n  step 3 was c, now d\n"
         "A memoized result would answer a different question than the step asking for it. Drain or dead-letter "
         "this task's in-flight jobs before deploying a change to its step sequence."},
        {QueueError::StepLimitExceeded{"fetch", "bytes", 11, 10}, "step 'fetch' exceeds the bytes limit: 11 > 10"},
        {QueueError::StepRefused{"refused as is"}, "refused as is"},
        {QueueError::Other{"plain"}, "plain"},
    };
    // The ordinal in the failure output tells which variant broke, as the message itself may be
    // wrong.
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.expected) << "ordinal " << c.error.ordinal();
}

TEST(QueueError, OrdinalsFollowTheVariantOrder) {
    // Ordinals start at 0, so Other at 22 makes 23 variants. A variant inserted before QueueFull
    // would shift both it and Other.
    EXPECT_EQ(QueueError(QueueError::Storage{}).ordinal(), 0u);
    EXPECT_EQ(QueueError(QueueError::QueueFull{"q", 1, 1}).ordinal(), 10u);
    EXPECT_EQ(QueueError(QueueError::Other{}).ordinal(), 22u);
}

}  // namespace
}  // namespace kestro
