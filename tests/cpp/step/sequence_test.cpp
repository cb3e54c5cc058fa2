// The step sequence of one attempt: replay in order, fresh positions, duplicates, open steps,
// divergence reports and the window text they are built from.
#include <gtest/gtest.h>

#include "core/step/sequence.hpp"

namespace kestro::step {
namespace {

using Keys = std::vector<std::string>;

// A disengaged result leaves the record's bytes disengaged as well, which differs from an empty
// result. RetryReplaysRecordedSteps depends on being able to build both forms.
StepRecord run(std::int32_t seq, std::string key, std::optional<std::string> result = "r") {
    std::optional<Bytes> bytes;
    if (result) bytes = Bytes(result->begin(), result->end());
    return {"job", seq, std::move(key), StepKind::Run, bytes, std::nullopt, 1};
}
// The deadline is optional so that a sleep record with none can be built, the malformed case that
// the Sleeps test needs.
StepRecord sleep(std::int32_t seq, std::string key, std::optional<std::int64_t> wake_at) {
    return {"job", seq, std::move(key), StepKind::Sleep, std::nullopt, wake_at, 1};
}

StepSequence seq_of(std::vector<StepRecord> records) { return StepSequence::from_records("job", std::move(records)); }

// Begins a run and commits it when fresh; returns its key.
std::string run_step(StepSequence& s, const std::string& name, std::optional<std::string> key = std::nullopt) {
    auto b = sequence::begin_run(s, name, key);
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    // A fresh step stays open until mark_committed closes it, and the next begin_run would be
    // refused while it is open. A memoized step opens nothing, so that path has nothing to commit.
    if (auto* f = std::get_if<Fresh>(&*b)) {
        EXPECT_TRUE(sequence::mark_committed(s, f->step));
        // mark_committed leaves count alone, so the caller raises it after the commit. The next
        // fresh step takes its seq from count; without this line two new steps would share a
        // position.
        s.count += 1;
        return f->step.step_key + "@" + std::to_string(f->step.seq);
    }
    return "memo:" + std::get<Memoized>(*b).step_key;
}

TEST(StepSequence, FirstAttemptNumbersStepsInOrder) {
    auto s = seq_of({});
    // The result reads as key@seq. The number after # counts unkeyed uses of that name from zero,
    // while seq counts all steps, so the second plain "a" is a#1 at seq 2.
    EXPECT_EQ(run_step(s, "a"), "a#0@0");
    EXPECT_EQ(run_step(s, "b"), "b#0@1");
    EXPECT_EQ(run_step(s, "a"), "a#1@2");
    EXPECT_EQ(run_step(s, "a", "k"), "a:k@3");
    EXPECT_EQ(run_step(s, "a"), "a#2@4");  // keyed steps do not shift the numbering
}

TEST(StepSequence, RetryReplaysRecordedSteps) {
    // Four records stand for an earlier attempt: two unkeyed steps that must replay in order, then
    // two keyed ones that are looked up by key.
    auto s = seq_of({run(0, "a#0", "one"), run(1, "b#0", std::nullopt), run(2, "x:1"), run(3, "x:2")});
    auto first = sequence::begin_run(s, "a", std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<Memoized>(*first).result, (Bytes{'o', 'n', 'e'}));
    auto second = sequence::begin_run(s, "b", std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::get<Memoized>(*second).result.empty());  // no recorded result replays as empty
    EXPECT_EQ(run_step(s, "x", "2"), "memo:x:2");              // keyed steps in any order
    EXPECT_EQ(run_step(s, "x", "1"), "memo:x:1");
    // No record has the key x:3, so the step is new and is numbered after the four recorded ones,
    // at seq 4. That single commit takes count from 4 to 5.
    EXPECT_EQ(run_step(s, "x", "3"), "x:3@4");
    EXPECT_EQ(s.count, 5u);
    // Replayed steps leave nothing open, and the one fresh step was committed by the helper.
    EXPECT_FALSE(s.pending);
}

TEST(StepSequence, KeyedStepIsNewWhileUnkeyedRecordsRemain) {
    auto s = seq_of({run(0, "a#0"), run(1, "b#0")});
    // The new keyed step goes to seq 2, behind both records, and uses up neither of them. That is
    // why the plain "a" afterwards still finds a#0 at position 0.
    EXPECT_EQ(run_step(s, "k", "new"), "k:new@2");
    EXPECT_EQ(run_step(s, "a"), "memo:a#0");
}

TEST(StepSequence, RuleFaults) {
    auto s = seq_of({});
    // The step is begun but deliberately not committed, so a#0 is still pending when "b" asks to
    // start.
    ASSERT_TRUE(sequence::begin_run(s, "a", std::nullopt));
    auto open = sequence::begin_run(s, "b", std::nullopt);
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), "config error: step 'b#0' of job job started while step 'a#0' is still uncommitted");

    // Only the key differs from the open step; seq and kind are the same. A commit has to match
    // the pending step's key too, not just its position.
    auto wrong = sequence::mark_committed(s, PendingStep{"b#0", 0, StepKind::Run});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "config error: step 'b#0' of job job was committed out of turn");
    ASSERT_TRUE(s.pending);  // left in place
    ASSERT_TRUE(sequence::mark_committed(s, *s.pending));
    // The commit just before closed the step, so a second commit of the same one finds nothing
    // pending and is refused.
    EXPECT_FALSE(sequence::mark_committed(s, PendingStep{"a#0", 0, StepKind::Run}));

    auto t = seq_of({});
    EXPECT_EQ(run_step(t, "p", "k"), "p:k@0");
    auto twice = sequence::begin_run(t, "p", std::string("k"));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(),
              "config error: step key 'p:k' was used twice in one attempt of job job; give each keyed step a key of its own");

    auto full = seq_of({});
    // A seq is a signed 32-bit number, whose largest value is 2147483647. A count of 2147483648 is
    // one past that, so the next step could not be numbered.
    full.count = 2147483648u;
    auto over = sequence::begin_run(full, "a", std::nullopt);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "config error: job job asked for more steps than a sequence can hold");
}

TEST(StepSequence, DivergenceReports) {
    const std::string tail =
        "\nA memoized result would answer a different question than the step asking for it. Drain or dead-letter "
        "this task's in-flight jobs before deploying a change to its step sequence.";
    {
        // The retry skips "a" and asks for "b" first. The key b#0 does exist in the records, but
        // an unkeyed step is compared with the record at its turn, which is a#0.
        auto s = seq_of({run(0, "a#0"), run(1, "b#0")});
        auto d = sequence::begin_run(s, "b", std::nullopt);
        ASSERT_FALSE(d);
        ASSERT_TRUE(d.error().is<QueueError::StepSequenceChanged>());
        EXPECT_EQ(d.error().message(), "step sequence changed for job job at position 0\n  recorded: a#0, b#0\n"
                                       "  running:  b#0\n  step 0 was 'a#0', now 'b#0'" + tail);
    }
    {
        // The key a#0 is the same on both sides and only the kind differs. The report then spells
        // out both kinds, since the keys alone would look equal.
        auto s = seq_of({run(0, "a#0")});
        auto b = sequence::begin_sleep(s, std::string("a"), std::nullopt, 0);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().message(), "step sequence changed for job job at position 0\n  recorded: a#0\n"
                                       "  running:  a#0\n  step 0 was 'a#0' as a run step, now 'a#0' as a sleep step" +
                                           tail);
    }
    {
        // An unkeyed step does not skip an unused keyed record. The a#0 it wants is recorded at
        // position 1, yet the divergence is reported at position 0, where k:1 is still waiting.
        auto s = seq_of({run(0, "k:1"), run(1, "a#0")});
        auto d = sequence::begin_run(s, "a", std::nullopt);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().get<QueueError::StepSequenceChanged>()->report->position, 0u);
    }
}

TEST(StepSequence, Sleeps) {
    auto s = seq_of({sleep(0, "sleep#0", 100), sleep(1, "sleep#1", 100), sleep(2, "nap#0", std::nullopt)});
    // A deadline equal to the current time counts as reached: wake_at 100 at time 100 is elapsed.
    auto elapsed = sequence::begin_sleep(s, std::nullopt, std::nullopt, 100);
    ASSERT_TRUE(elapsed);
    EXPECT_EQ(std::get<Elapsed>(*elapsed).wake_at, 100);
    // One millisecond short of the deadline, the recorded sleep is taken up again at its old seq
    // instead of being added as a new step.
    auto resleep = sequence::begin_sleep(s, std::nullopt, std::nullopt, 99);
    ASSERT_TRUE(resleep);
    EXPECT_EQ(std::get<Resleep>(*resleep).step, (PendingStep{"sleep#1", 1, StepKind::Sleep}));
    // A resumed sleep is an open step like a fresh one, so it must be committed before the next
    // step may begin.
    ASSERT_TRUE(sequence::mark_committed(s, std::get<Resleep>(*resleep).step));
    auto none = sequence::begin_sleep(s, std::string("nap"), std::nullopt, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(),
              "step divergence on job job at position 2: expected a sleep step with a deadline, found 'nap#0' with none");
    // The refused record is not marked as consumed, so a failed begin does not use up position 2.
    EXPECT_FALSE(s.consumed[2]);
}

TEST(StepWindow, Text) {
    Keys k20;
    for (int i = 0; i < 20; ++i) k20.push_back("k" + std::to_string(i));
    const Keys k3{"k0", "k1", "k2"};
    const Keys k8{"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};
    // The window shows five keys on each side of the position. Position 10 of 20 gives k5 to k15,
    // which leaves 5 earlier and 20 - 16 = 4 more.
    EXPECT_EQ(format_step_window(k20, 10), "\u2026(5 earlier), k5, k6, k7, k8, k9, k10, k11, k12, k13, k14, k15, \u2026(4 more)");
    EXPECT_EQ(format_step_window(k3, 0), "k0, k1, k2");
    EXPECT_EQ(format_step_window({}, 0), "(none)");
    // Position 2 reaches forward to index 7, the last key, and back past the start, so nothing is
    // cut and no counts are shown.
    EXPECT_EQ(format_step_window(k8, 2), "k0, k1, k2, k3, k4, k5, k6, k7");
    // Position 7 reaches back to index 2, so the two keys before it are only counted.
    EXPECT_EQ(format_step_window(k8, 7), "\u2026(2 earlier), k2, k3, k4, k5, k6, k7");
    // A long key is cut to 48 characters and marked with an ellipsis, so 60 letters lose 12.
    EXPECT_EQ(format_step_window({std::string(60, 'z')}, 0), std::string(48, 'z') + "\u2026");
}

}  // namespace
}  // namespace kestro::step
