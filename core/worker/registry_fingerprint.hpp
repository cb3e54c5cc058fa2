#pragma once
// The fingerprint of a worker's task registry, stored with its registration so that workers running
// different task sets can be told apart.
#include <optional>
#include <string>
#include <vector>

namespace kestro::worker {

// FNV-1a 64 over the sorted, distinct keys, each preceded by its byte length (8 bytes, big-endian);
// 16 lower-case hex digits. No keys, no fingerprint.
std::optional<std::string> registry_fingerprint(std::vector<std::string> keys);

}  // namespace kestro::worker
