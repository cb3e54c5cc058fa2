#pragma once
// The payload of a job_steps frame: a metadata line (a compact JSON array, one entry per recorded
// step), a line feed, then the results of the entries that have one, back to back.
#include <string_view>
#include <vector>

#include "core/model/bytes.hpp"
#include "core/model/queue_error.hpp"
#include "core/step/step_record.hpp"

namespace kestro::protocol {

Bytes encode_step_snapshot_entries(const std::vector<step::StepRecord>& records);

// Errors are QueueError::Other naming the job; no records are returned on any fault.
Result<std::vector<step::StepRecord>> read_step_snapshot(std::string_view job_id, std::span<const std::uint8_t> bytes);

}  // namespace kestro::protocol
