#pragma once
// The reader of one-column text reads (ids of workers, messages, subscriptions, paused queue names).
#include <string>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql {

Result<std::string> read_single_text(const Row& row);

}  // namespace kestro::sql
