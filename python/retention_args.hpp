#pragma once
// The `retention` argument (a dict of table name to window in whole seconds, or None) as the
// retention configuration the queue and its dry run use.
#include <optional>

#include "core/scheduler/retention.hpp"
#include "python/call_frame.hpp"

namespace kestro::py {

// None gives no configuration (the queue's own stays in force); an empty dict switches every purge
// by age off. Raises TypeError/OverflowError for bad keys or values and ValueError for bad windows.
std::optional<scheduler::RetentionConfig> parse_retention(const std::optional<Dict>& retention);

}  // namespace kestro::py
