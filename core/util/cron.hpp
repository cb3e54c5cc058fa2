#pragma once
// Cron schedules with a seconds field: the grammar, and the next matching wall-clock second.
//
// Grammar: "sec min hour day-of-month month day-of-week [year]", fields separated by white space.
// Each field is a comma-separated list of items: `*`, a value, a range `a-b`, each optionally followed
// by a step `/n`; `a/n` means from a to the field's end in steps of n. `?` is `*` in the two day fields.
//   seconds 0-59, minutes 0-59, hours 0-23, day of month 1-31, month 1-12 or JAN-DEC,
//   day of week 0-7 or SUN-SAT, where 0 and 7 are both Sunday and 1 is Monday (as in crontab),
//   year 1970-9999 (absent: every year). Names are case-insensitive; ranges must not run backwards.
// Shorthands: @yearly (@annually), @monthly, @weekly (Sunday midnight), @daily (@midnight), @hourly.
// Days: when both day fields are restricted (neither starts with `*` or `?`), a day matches if either
// matches, as in crontab; otherwise both must match. An expression no calendar day can satisfy (30
// February) has no next run time, reported as an error rather than searched for forever: without a
// year field the search covers one whole 400-year Gregorian cycle, after which dates and weekdays repeat.
#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/model/queue_error.hpp"

namespace kestro {

struct CronSchedule {
    std::bitset<60> seconds;
    std::bitset<60> minutes;
    std::bitset<24> hours;
    std::bitset<32> days_of_month;  // bit 0 unused
    std::bitset<13> months;         // bit 0 unused
    std::bitset<7> days_of_week;    // 0 = Sunday
    bool day_of_month_restricted = false;
    bool day_of_week_restricted = false;
    std::vector<int> years;  // ascending; empty means every year
};

// Errors: QueueError::Config "invalid cron expression '{}': {}" with the reason.
Result<CronSchedule> parse_cron(std::string_view expression);

// The first whole second strictly after `after`, both counted in seconds of wall-clock time since
// 1970-01-01 00:00 of the same clock; nothing when no date can match.
std::optional<std::int64_t> cron_next_after(const CronSchedule& schedule, std::int64_t after);

}  // namespace kestro
