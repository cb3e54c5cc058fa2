// The Dag's cached topological order: checked under the shared lock, computed under none, stored
// under the exclusive lock.
#include "orvane/algorithms/toposort.hpp"

#include <mutex>

namespace orvane {

GraphResult<std::vector<std::string>> Dag::topological_order() const {
    {
        std::shared_lock lock(order_lock_);
        if (cached_order_ && cached_generation_ == generation_) return *cached_order_;
    }
    auto order = toposort(*this);
    if (!order) return std::unexpected(GraphError::cycle_detected(order.error()));
    std::vector<std::string> names;
    names.reserve(order->size());
    for (NodeIndex n : *order) names.push_back(nodes_[n].name);
    std::unique_lock lock(order_lock_);
    cached_order_ = names;
    cached_generation_ = generation_;
    ++computations_;
    return names;
}

std::uint64_t Dag::order_computations() const {
    std::shared_lock lock(order_lock_);
    return computations_;
}

}  // namespace orvane
