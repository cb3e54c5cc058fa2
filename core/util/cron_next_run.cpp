#include "core/util/cron_next_run.hpp"

#include <chrono>
#include <exception>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "core/util/clock.hpp"
#include "core/util/cron.hpp"

#if !USE_OS_TZDB
#error "date/tz.h must read the system zoneinfo: link the date::date-tz target, which defines USE_OS_TZDB=1"
#endif

namespace kestro {

namespace {

// Instants we convert to calendar dates: years -32000..32000 keep every date::year computation,
// zone offsets included, inside its range.
constexpr std::int64_t kMinSeconds = -1'071'989'683'200LL;  // -32000-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 947'686'867'200LL;     // 32001-01-01T00:00:00Z
static_assert(date::sys_seconds(date::sys_days(date::year{-32000} / 1 / 1)).time_since_epoch().count() == kMinSeconds);
static_assert(date::sys_seconds(date::sys_days(date::year{32001} / 1 / 1)).time_since_epoch().count() == kMaxSeconds);

// `after` in whole seconds, floored, or now when it lies outside the range we can turn into a date.
std::int64_t after_seconds(std::int64_t after_ms) {
    std::int64_t s = after_ms / 1000;
    if (after_ms % 1000 < 0) --s;
    if (s < kMinSeconds || s >= kMaxSeconds) s = now_ms() / 1000;
    return s;
}

QueueError no_next_run(std::string_view expression) {
    return QueueError::Config{fmt::format("no next run time for '{}'", expression)};
}

}  // namespace

Result<std::int64_t> cron_next_run_utc(std::string_view expression, std::int64_t after_ms) {
    auto schedule = parse_cron(expression);
    if (!schedule) return fail(std::move(schedule).error());
    auto next = cron_next_after(*schedule, after_seconds(after_ms));
    if (!next || *next >= kMaxSeconds) return fail(no_next_run(expression));
    return *next * 1000;
}

Result<std::int64_t> cron_next_run_in_timezone(std::string_view expression, std::int64_t after_ms,
                                               std::string_view zone_name) {
    const date::time_zone* zone = nullptr;
    try {
        zone = date::locate_zone(zone_name);
    } catch (const std::exception&) {
        zone = nullptr;
    }
    if (!zone) return fail(QueueError::Config{fmt::format("invalid timezone '{}'", zone_name)});

    auto schedule = parse_cron(expression);
    if (!schedule) return fail(std::move(schedule).error());

    using std::chrono::seconds;
    const std::int64_t after = after_seconds(after_ms);
    try {
        const date::sys_seconds after_sys{seconds(after)};
        std::int64_t wall = zone->to_local(after_sys).time_since_epoch().count();
        // Each turn finds the next matching wall time; only an overlap's repeat sends the loop round
        // again, and wall times only grow, so this ends.
        while (true) {
            auto next_wall = cron_next_after(*schedule, wall);
            if (!next_wall || *next_wall >= kMaxSeconds) return fail(no_next_run(expression));
            wall = *next_wall;
            const date::local_seconds local{seconds(wall)};
            const date::local_info info = zone->get_info(local);
            std::int64_t instant = 0;
            switch (info.result) {
            case date::local_info::unique:
            case date::local_info::ambiguous:  // the first occurrence; the repeat is never used
                instant = wall - info.first.offset.count();
                break;
            case date::local_info::nonexistent:  // fire once, when the gap ends
                instant = info.second.begin.time_since_epoch().count();
                break;
            }
            if (instant > after) return instant * 1000;
        }
    } catch (const std::exception& e) {
        return fail(QueueError::Config{fmt::format("invalid timezone '{}': {}", zone_name, e.what())});
    }
}

}  // namespace kestro
