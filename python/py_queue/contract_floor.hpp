#pragma once
// The store's compatibility floor as the queue reads and checks it.
#include <cstdint>

#include "core/model/queue_error.hpp"
#include "core/storage/storage.hpp"

namespace kestro::py {

// The stored floor; 2 when none is stored.
Result<std::uint32_t> read_contract_floor(Storage& storage);

// The check on open: a SQL store opened without migrating and still without its schema passes
// unread; otherwise a floor above this build's level refuses the store.
Status check_contract_floor(bool auto_migrate, Storage& storage);

}  // namespace kestro::py
