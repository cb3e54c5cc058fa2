#pragma once
// The batched purge shared by the two SQL stores: each batch is one transaction that deletes at most
// one select's worth of rows; the run goes on while batches come back full, up to a cap, so a long
// backlog never holds the write lock for long and is finished by later runs.
#include <cstdint>
#include <functional>

#include "core/model/queue_error.hpp"

namespace kestro::purge {

inline constexpr std::uint64_t kBatchRows = 500;
inline constexpr std::uint32_t kMaxBatches = 200;
inline constexpr std::string_view kLogTarget = "kestro_core::storage::sql_common::purge";

// `batch` runs one transaction and returns the rows it deleted. A failed batch ends the run with its
// error (earlier batches stay deleted). Reaching the cap logs a warning and returns the total.
Result<std::uint64_t> run(const std::function<Result<std::uint64_t>()>& batch);

}  // namespace kestro::purge
