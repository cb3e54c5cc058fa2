#pragma once
// Next fire time of a cron expression (grammar in cron.hpp), in UTC or in a named time zone.
//
// Time zones: fields are wall-clock values of the zone. A wall time that does not exist (skipped by a
// daylight-saving gap) fires once, at the instant the gap ends; a wall time that occurs twice (an
// overlap) fires once, at its first occurrence, and its repeat is passed over. So no scheduled day is
// skipped and nothing fires twice for the same wall time.
//
// Instants before the epoch are floored to whole seconds; instants outside the years -32000..32000
// are replaced by the current time. Fire times are whole seconds.
#include <cstdint>
#include <string_view>

#include "core/model/queue_error.hpp"

namespace kestro {

// First fire time strictly after `after_ms` (Unix ms), in Unix ms. Errors (QueueError::Config):
// "invalid cron expression '{}': {}", "no next run time for '{}'".
Result<std::int64_t> cron_next_run_utc(std::string_view expression, std::int64_t after_ms);

// As above with the fields read as wall-clock values of the IANA zone `zone_name`; the zone is checked
// before the expression: "invalid timezone '{}'".
Result<std::int64_t> cron_next_run_in_timezone(std::string_view expression, std::int64_t after_ms,
                                               std::string_view zone_name);

}  // namespace kestro
