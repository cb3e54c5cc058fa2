#pragma once
// The stored compatibility floor ("contract:min_sdk"): the lowest contract level a process may
// speak and still open the store.
#include <cstdint>
#include <string_view>

#include "core/model/queue_error.hpp"

namespace kestro {

// The floor a stored value names: white space around it is ignored, then an unsigned 32-bit
// decimal number with an optional leading "+". Anything else is QueueError::Config naming the
// value as stored.
Result<std::uint32_t> parse_contract_floor(std::string_view stored);


}  // namespace kestro
