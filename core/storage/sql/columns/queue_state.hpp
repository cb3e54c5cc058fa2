#pragma once
// Columns of `queue_state`: one row per paused queue.
#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

namespace queue_state {
inline constexpr std::string_view kTable = "queue_state";
inline constexpr Column queue_name{kTable, "queue_name"};
inline constexpr Column paused{kTable, "paused"};
inline constexpr Column paused_at{kTable, "paused_at"};
}  // namespace queue_state

}  // namespace kestro::sql
