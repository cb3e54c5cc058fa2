#pragma once
// Kahn's algorithm with a first-in first-out ready queue; ties broken by node name in byte order.
#include <expected>
#include <string>
#include <vector>

#include "orvane/graph/mod.hpp"

namespace orvane {

// Every node index of `dag` in topological order, or "Graph contains a cycle".
std::expected<std::vector<NodeIndex>, std::string> toposort(const Dag& dag);

}  // namespace orvane
