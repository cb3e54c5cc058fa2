/*
 * Checks the cron calculator by giving it an expression and an instant in epoch milliseconds and
 * comparing the exact next fire time. The UTC and named-zone functions are driven by tables of
 * cases, and failures are checked through their Config error texts. Most inputs are fixed
 * instants, so the results do not depend on the clock; the out-of-range case is the exception and
 * is bounded by now_ms instead.
 */
#include <gtest/gtest.h>

#include "core/util/clock.hpp"
#include "core/util/cron_next_run.hpp"

namespace kestro {
namespace {

constexpr std::int64_t kJan1 = 1704067200000;  // 2024-01-01T00:00:00Z, a Monday

struct NextCase {
    const char* expression;
    std::int64_t after;
    std::int64_t expected;
};

TEST(Cron, NextRunInUtc) {
    // The result lies strictly after the given instant. With 10/20 the seconds are 10, 30 and 50,
    // so from second 31 the next is 50. From -1500 ms the instant floors to second -2, and the
    // next whole second is -1, or -1000 ms.
    const NextCase cases[] = {
        {"0 * * * * *", kJan1 + 30'000, kJan1 + 60'000},
        {"0 * * * * *", kJan1 + 60'000, kJan1 + 120'000},  // strictly after a fire time
        {"*/15 * * * * *", kJan1 + 500, kJan1 + 15'000},
        {"5-7,20 * * * * *", kJan1 + 7'000, kJan1 + 20'000},
        {"10/20 * * * * *", kJan1 + 31'000, kJan1 + 50'000},
        {"0 30 9 * * 1-5", 1704499200000, 1704706200000},     // Saturday -> Monday 09:30
        {"0 30 9 * * MON-fri", 1704499200000, 1704706200000},  // names, any case
        {"0 0 12 * JAN SUN", kJan1, 1704628800000},            // Sunday 2024-01-07 noon
        {"0 0 12 * 1 7", kJan1, 1704628800000},                // 7 is Sunday too
        {"0 0 12 ? 1 0", kJan1, 1704628800000},
        {"0 0 0 13 * FRI", kJan1, 1704412800000},   // both day fields restricted: either matches
        {"0 0 0 29 2 *", 1709251200000, 1835395200000},  // next 29 February is in 2028
        {"0 0 0 1 1 * 2030", kJan1, 1893456000000},
        {"0 0 0 1 1 * 2020-2030/5", kJan1, 1735689600000},  // 2020, 2025, 2030
        {"@hourly", kJan1 + 1, kJan1 + 3'600'000},
        {"@daily", kJan1, kJan1 + 86'400'000},
        {"@weekly", kJan1, 1704585600000},  // Sunday midnight
        {"@yearly", kJan1, 1735689600000},
        {"* * * * * *", -1500, -1000},  // before the epoch: floored, then strictly after
        {"59 59 23 31 12 *", 1735689599000 - 1, 1735689599000},
    };
    for (const auto& c : cases) {
        auto r = cron_next_run_utc(c.expression, c.after);
        // ASSERT stops the test here, before the result is dereferenced without a value.
        ASSERT_TRUE(r) << c.expression << ": " << r.error().message();
        EXPECT_EQ(*r, c.expected) << c.expression;
    }
}

TEST(Cron, NextRunFromAnInstantOutOfRangeUsesNow) {
    // Taken before the call, so that the result can be shown to follow the present moment, not the
    // unusable instant passed in.
    const std::int64_t before = now_ms();
    auto r = cron_next_run_utc("* * * * * *", std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(r);
    EXPECT_GT(*r, before);
    // An every-second schedule fires within a second of now; the bound of two seconds leaves room
    // for the call itself.
    EXPECT_LE(*r, now_ms() + 2000);
}

TEST(Cron, Errors) {
    struct Case {
        const char* expression;
        const char* message_start;
    };
    // The first three expressions are well formed but can never fire after kJan1: February has no
    // 30th, months 4, 6, 9 and 11 have 30 days, and 2020 is already past. They get a different
    // message from the expressions that do not parse.
    const Case cases[] = {
        {"0 0 0 30 2 *", "config error: no next run time for '0 0 0 30 2 *'"},
        {"0 0 0 31 4,6,9,11 *", "config error: no next run time for '0 0 0 31 4,6,9,11 *'"},
        {"0 0 0 1 1 * 2020", "config error: no next run time for '0 0 0 1 1 * 2020'"},
        {"* * * * *", "config error: invalid cron expression '* * * * *': expected 6 or 7 fields"},
        {"60 * * * * *", "config error: invalid cron expression '60 * * * * *': value 60 out of range"},
        {"0 0 0 0 * *", "config error: invalid cron expression '0 0 0 0 * *': value 0 out of range"},
        {"0 0 0 * 13 *", "config error: invalid cron expression '0 0 0 * 13 *': value 13 out of range"},
        {"0 0 0 * * 8", "config error: invalid cron expression '0 0 0 * * 8': value 8 out of range"},
        {"*/0 * * * * *", "config error: invalid cron expression '*/0 * * * * *': invalid step"},
        {"5-1 * * * * *", "config error: invalid cron expression '5-1 * * * * *': range 5-1 runs backwards"},
        {"0 0 0 * FOO *", "config error: invalid cron expression '0 0 0 * FOO *': unknown name 'FOO'"},
        {"? * * * * *", "config error: invalid cron expression '? * * * * *': invalid value '?'"},
        {"1,,2 * * * * *", "config error: invalid cron expression '1,,2 * * * * *': empty value"},
        {"@often", "config error: invalid cron expression '@often': unknown shorthand"},
        {"", "config error: invalid cron expression '': expected 6 or 7 fields"},
    };
    for (const auto& c : cases) {
        auto r = cron_next_run_utc(c.expression, kJan1);
        ASSERT_FALSE(r) << c.expression;
        EXPECT_TRUE(r.error().is<QueueError::Config>());
        const std::string m = r.error().message();
        // Compares only as many characters as the expected start has, so a message may carry more
        // detail after it.
        EXPECT_EQ(m.substr(0, std::string_view(c.message_start).size()), c.message_start) << m;
    }
}

TEST(Cron, NextRunInNamedZone) {
    struct ZoneCase {
        const char* expression;
        const char* zone;
        std::int64_t after;
        std::int64_t expected;
    };
    // The instants are UTC while the fields are local time. In Irkutsk 09:00 is 01:00 UTC, one
    // hour after kJan1. In the last case 01:30 EDT is followed by 02:00 EST, an hour and a half
    // later, because 01:00 and 01:30 EST are skipped.
    const ZoneCase cases[] = {
        {"0 0 9 * * *", "Asia/Irkutsk", kJan1, kJan1 + 3'600'000},  // UTC+8
        // New York springs forward at 02:00 on 2024-03-10: 02:30 does not exist that day. It fires
        // once when the gap ends (03:00 EDT), and the day after at 02:30 EDT as usual.
        {"0 30 2 * * *", "America/New_York", 1710003600000, 1710054000000},
        {"0 30 2 * * *", "America/New_York", 1710054000000, 1710138600000},
        // It falls back at 02:00 on 2024-11-03: 01:30 happens twice and fires only the first time.
        {"0 30 1 * * *", "America/New_York", 1730563200000, 1730611800000},
        {"0 30 1 * * *", "America/New_York", 1730611800000, 1730701800000},
        // A half-hourly schedule passes over the repeated hour instead of firing its times again.
        {"0 */30 * * * *", "America/New_York", 1730611800000, 1730617200000},
    };
    for (const auto& c : cases) {
        auto r = cron_next_run_in_timezone(c.expression, c.after, c.zone);
        ASSERT_TRUE(r) << c.expression << " " << c.zone << ": " << r.error().message();
        EXPECT_EQ(*r, c.expected) << c.expression << " in " << c.zone << " after " << c.after;
    }
}

TEST(Cron, ZoneErrors) {
    // Both arguments are bad here, and the zone is the one reported, so the zone is checked before
    // the expression is parsed.
    auto unknown = cron_next_run_in_timezone("not a cron", kJan1, "Mars/Olympus_Mons");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "config error: invalid timezone 'Mars/Olympus_Mons'");
    // Zone names are matched with their exact case, unlike the month and day names in an
    // expression.
    auto wrong_case = cron_next_run_in_timezone("0 * * * * *", kJan1, "europe/berlin");
    ASSERT_FALSE(wrong_case);
    EXPECT_EQ(wrong_case.error().message(), "config error: invalid timezone 'europe/berlin'");
    auto bad_expr = cron_next_run_in_timezone("61 * * * * *", kJan1, "Europe/Berlin");
    ASSERT_FALSE(bad_expr);
    EXPECT_TRUE(bad_expr.error().message().starts_with("config error: invalid cron expression '61 * * * * *'"));
    // An expression without any fire time gives the same message as in UTC, with no zone in it.
    auto impossible = cron_next_run_in_timezone("0 0 0 30 2 *", kJan1, "Europe/Berlin");
    ASSERT_FALSE(impossible);
    EXPECT_EQ(impossible.error().message(), "config error: no next run time for '0 0 0 30 2 *'");
}

}  // namespace
}  // namespace kestro
