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
        {"a", 0, GivenBackFor::HeldUpInTake, false},  // kept once; a later round starts afresh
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
    forget_given_back(ledger, "a");
    EXPECT_FALSE(note_given_back(ledger, "a", 0, GivenBackFor::HeldUpInTake));
    EXPECT_TRUE(note_given_back(ledger, "a", 0, GivenBackFor::HeldUpInTake));
    EXPECT_FALSE(ledger.any.load());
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
