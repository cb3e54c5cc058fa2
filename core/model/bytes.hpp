#pragma once
// Opaque byte strings (payloads, results, periodic-task arguments); the same type the SQL layer binds as a blob.
#include <cstdint>
#include <vector>

namespace kestro {

using Bytes = std::vector<std::uint8_t>;

}  // namespace kestro
