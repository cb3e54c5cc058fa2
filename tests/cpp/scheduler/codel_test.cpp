/*
 * Checks when codel_judge sheds a job, using chosen times and sojourns. The queue state carries
 * over from call to call: a sojourn at or above the target opens a stretch, a full interval later
 * shedding starts, and the sheds then come closer together as the count grows. The calls must
 * therefore follow in order of time.
 */
#include "core/scheduler/codel.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestro::scheduler {
namespace {

struct Shed {
    std::int64_t at;
    std::uint32_t count;
    std::int64_t next_drop;
    bool operator==(const Shed&) const = default;
};

// Target 500 ms, interval 1000 ms, a steady sojourn of 600 ms, one job per poll every 100 ms from 0.
TEST(Codel, SteadyOverloadShedsAtTheSquareRootPace) {
    const CodelSettings settings{500, 1000};
    CodelQueueState state;
    std::vector<Shed> sheds;
    for (std::int64_t now = 0; now <= 3800; now += 100) {
        const auto sojourn = codel_sojourn(now, now - 600);
        if (codel_judge(state, settings, sojourn, now) == CodelVerdict::Shed)
            sheds.push_back({now, state.count, state.drop_next_ms});
    }
    // The next drop is the time of the shed plus 1000 / sqrt(count). The third is due at 2707 but
    // meets the poll at 2800, so the step of 577 runs from there to 3377, not from the planned
    // time.
    const std::vector<Shed> expected{{1000, 1, 2000}, {2000, 2, 2707}, {2800, 3, 3377}, {3400, 4, 3900}};
    EXPECT_EQ(sheds, expected);
    EXPECT_EQ(codel_shed_error(600, 500), "codel: sojourn 600ms exceeded target 500ms under sustained overload");
}

TEST(Codel, SojournAtTheTargetIsAboveItAndAFutureJobClosesTheStretch) {
    const CodelSettings settings{500, 1000};
    CodelQueueState state;
    EXPECT_EQ(codel_judge(state, settings, 500, 10), CodelVerdict::Keep);
    // The field holds the time at which shedding may begin, 10 + 1000, not the start of the
    // stretch; 0 means no stretch is open.
    EXPECT_EQ(state.first_above_ms, 1010);  // exactly the target opened the stretch
    EXPECT_EQ(codel_sojourn(10, 50), 0);     // scheduled in the future
    EXPECT_EQ(codel_judge(state, settings, codel_sojourn(10, 50), 20), CodelVerdict::Keep);
    EXPECT_EQ(state.first_above_ms, 0);
    EXPECT_FALSE(state.dropping);
}

TEST(Codel, ReenteringTheDroppingStateResumesNearTheOldRateOnlyWhenRecent) {
    struct Case {
        std::int64_t since_last_planned_drop;
        std::uint32_t expected_count;
    };
    for (const auto& c : {Case{3000, 3}, Case{9000, 1}}) {
        const CodelSettings settings{500, 1000};
        // Left over from an earlier dropping period with a count of 5. After 3000 ms shedding
        // resumes at 5 - 2 = 3; after 9000 ms it starts again from 1.
        CodelQueueState state{.first_above_ms = 0, .drop_next_ms = 100'000, .count = 5, .dropping = false};
        const std::int64_t now = 100'000 + c.since_last_planned_drop;
        ASSERT_EQ(codel_judge(state, settings, 600, now - 1000), CodelVerdict::Keep);  // opens the stretch at now
        EXPECT_EQ(codel_judge(state, settings, 600, now), CodelVerdict::Shed);
        EXPECT_EQ(state.count, c.expected_count) << c.since_last_planned_drop;
    }
}

TEST(Codel, ExtremeValuesNeitherOverflowNorStall) {
    CodelQueueState state{.first_above_ms = 1, .drop_next_ms = 0, .count = 4'000'000'000u, .dropping = true};
    const CodelSettings tiny{1, 1};
    EXPECT_EQ(codel_judge(state, tiny, 5, 10), CodelVerdict::Shed);
    EXPECT_EQ(state.drop_next_ms, 11);  // the step never drops below 1 ms

    state.count = UINT32_MAX;
    state.drop_next_ms = 0;
    EXPECT_EQ(codel_judge(state, tiny, 5, 20), CodelVerdict::Shed);
    EXPECT_EQ(state.count, UINT32_MAX);  // stays at the maximum

    CodelQueueState fresh;
    const CodelSettings huge{1, INT64_MAX};
    EXPECT_EQ(codel_judge(fresh, huge, INT64_MAX, INT64_MAX - 5), CodelVerdict::Keep);
    // The sum of time and interval saturates; wrapped to a negative number, it would look long
    // past.
    EXPECT_EQ(fresh.first_above_ms, INT64_MAX);
    EXPECT_EQ(codel_sojourn(INT64_MAX, INT64_MIN), INT64_MAX);
}

}  // namespace
}  // namespace kestro::scheduler
