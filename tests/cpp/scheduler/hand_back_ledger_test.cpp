#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/scheduler/hand_back_ledger.hpp"

namespace kestro::scheduler {
namespace {

struct GiveBack {
    const char* job;
    std::int32_t attempt;
    GivenBackFor why;
    bool kept;  // note_given_back's answer: this one must not go back again
};

// Each row is one give-back in order, on one ledger; "forget" rows stand for a dispatch of the job.
TEST(HandBackLedger, OnlyACauseItsTakeRepeatsKeepsTheSameAttemptTheSecondTime) {
    const std::vector<GiveBack> rounds = {
        {"a", 0, GivenBackFor::HeldUpInTake, false},
        {"a", 0, GivenBackFor::HeldUpInTake, true},   // its own take again: kept
        {"a", 0, GivenBackFor::HeldUpInTake, true},   // held up again before its dispatch: still kept
        {"b", 0, GivenBackFor::HeldUpInTake, false},
        {"b", 1, GivenBackFor::HeldUpInTake, false},  // another attempt is another round
        {"b", 1, GivenBackFor::HeldUpInTake, true},
        // Causes that pass go back as often as they come.
        {"c", 0, GivenBackFor::StoreAway, false},
        {"c", 0, GivenBackFor::StoreAway, false},
        {"c", 0, GivenBackFor::Outwaited, false},
        {"c", 0, GivenBackFor::Outwaited, false},
        {"c", 0, GivenBackFor::CheckOutlasted, false},
        {"c", 0, GivenBackFor::CheckOutlasted, false},
        {"c", 0, GivenBackFor::Stop, false},
        {"c", 0, GivenBackFor::Undelivered, false},
        {"c", 0, GivenBackFor::Recovered, false},
        {"c", 0, GivenBackFor::HeldUpInTake, false},
    };
    HandBackLedger ledger;
    for (std::size_t i = 0; i < rounds.size(); ++i) {
        const auto& r = rounds[i];
        EXPECT_EQ(note_given_back(ledger, r.job, r.attempt, r.why), r.kept) << "row " << i;
    }
}

TEST(HandBackLedger, ADispatchInBetweenStartsTheCountAfresh) {
    HandBackLedger ledger;
    EXPECT_FALSE(note_given_back(ledger, "a", 0, GivenBackFor::HeldUpInTake));
    EXPECT_FALSE(forget_given_back(ledger, "a", 0));  // given back once: its dispatch is an ordinary one
    EXPECT_FALSE(note_given_back(ledger, "a", 0, GivenBackFor::HeldUpInTake));
    EXPECT_TRUE(note_given_back(ledger, "a", 0, GivenBackFor::HeldUpInTake));
    EXPECT_TRUE(ledger.any.load());  // kept until its dispatch
    EXPECT_TRUE(forget_given_back(ledger, "a", 0));  // its dispatch learns it was kept, once
    EXPECT_FALSE(forget_given_back(ledger, "a", 0));
    EXPECT_FALSE(ledger.any.load());
    EXPECT_FALSE(note_given_back(ledger, "a", 0, GivenBackFor::HeldUpInTake));  // a later round starts afresh
}

// Whether a dispatch finds its job kept under its claim: only the attempt that was kept, and only once.
TEST(HandBackLedger, ADispatchFindsOnlyTheAttemptThatWasKept) {
    struct Row {
        std::int32_t kept_attempt;
        std::int32_t dispatched;
        bool found;
    };
    for (const auto& r : std::vector<Row>{{0, 0, true}, {0, 1, false}, {2, 2, true}, {2, 1, false}}) {
        HandBackLedger ledger;
        (void)note_given_back(ledger, "a", r.kept_attempt, GivenBackFor::HeldUpInTake);
        ASSERT_TRUE(note_given_back(ledger, "a", r.kept_attempt, GivenBackFor::HeldUpInTake));
        EXPECT_EQ(forget_given_back(ledger, "a", r.dispatched), r.found) << r.kept_attempt << " " << r.dispatched;
        EXPECT_FALSE(forget_given_back(ledger, "a", r.dispatched));
        EXPECT_FALSE(forget_given_back(ledger, "b", r.dispatched));
    }
}

TEST(HandBackLedger, RemembersAtMostItsBoundOldestFirst) {
    HandBackLedger ledger;
    for (std::size_t i = 0; i <= kLedgerKept; ++i)
        EXPECT_FALSE(note_given_back(ledger, fmt::format("j{}", i), 0, GivenBackFor::HeldUpInTake));
    EXPECT_EQ(ledger.entries.size(), kLedgerKept);
    EXPECT_EQ(ledger.order.size(), kLedgerKept);
    EXPECT_FALSE(note_given_back(ledger, "j0", 0, GivenBackFor::HeldUpInTake));  // forgotten: a first round
    EXPECT_TRUE(note_given_back(ledger, fmt::format("j{}", kLedgerKept), 0, GivenBackFor::HeldUpInTake));
}

}  // namespace
}  // namespace kestro::scheduler
