// Adding nodes and edges, and the path search that refuses an edge closing a cycle.
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "orvane/graph/mod.hpp"

namespace orvane {

std::string GraphError::message() const {
    switch (kind_) {
        case Kind::CycleDetected: return "Cycle detected: " + text_;
        case Kind::NodeNotFound: return "Node not found: " + text_;
        case Kind::DuplicateNode: return "Duplicate node: " + text_;
        case Kind::EdgeNotFound: return "Edge not found: " + text_ + " -> " + second_;
        case Kind::StaleNodeReference:
            return "Stale node reference: " + text_ + " (the node was removed or replaced after the ref was created)";
        case Kind::Other: return "Graph error: " + text_;
    }
    return text_;
}

// The lock cannot be moved and the cached order is not carried over, so the new graph starts
// without one; the generation continues from the source's.
Dag::Dag(Dag&& other) noexcept
    : nodes_(std::move(other.nodes_)),
      edges_(std::move(other.edges_)),
      index_(std::move(other.index_)),
      generation_(other.generation_) {}

// Run after each change to nodes or edges. The lock covers the cached order alone: generation_ is
// raised outside it, so a caller changing the graph needs it to itself.
void Dag::invalidate_order() {
    ++generation_;
    std::unique_lock lock(order_lock_);
    cached_order_.reset();
}

GraphResult<void> Dag::add_node(std::string name) {
    if (index_.contains(name)) return std::unexpected(GraphError::duplicate_node(std::move(name)));
    // The new node's index is its position in nodes_, so it is read before the push; the name is
    // copied into the map before it is moved into the node.
    const auto index = static_cast<NodeIndex>(nodes_.size());
    index_.emplace(name, index);
    nodes_.push_back(Node{std::move(name), kNoIndex});
    invalidate_order();
    return {};
}

GraphResult<NodeIndex> Dag::node_index(const std::string& name) const {
    auto found = index_.find(name);
    if (found == index_.end()) return std::unexpected(GraphError::node_not_found(name));
    return found->second;
}

// Edges come newest first, because add_checked_edge links each new one at the head of the chain.
std::vector<EdgeIndex> Dag::outgoing(NodeIndex node) const {
    std::vector<EdgeIndex> out;
    for (EdgeIndex e = nodes_[node].first_out; e != kNoIndex; e = edges_[e].next_out) out.push_back(e);
    return out;
}

// Searches breadth first from `to` along outgoing edges until it meets `from`, so the path
// returned runs from `to` to `from` and has the fewest edges. With a -> b and b -> c present,
// find_path(c, a) collects c, b, a and returns it reversed as a, b, c.
std::optional<std::vector<NodeIndex>> Dag::find_path(NodeIndex from, NodeIndex to) const {
    // An edge from a node to itself gives a path of one node, and so is refused as a cycle.
    if (from == to) return std::vector<NodeIndex>{from};
    std::unordered_set<NodeIndex> visited{to};
    std::unordered_map<NodeIndex, NodeIndex> reached_from;
    std::deque<NodeIndex> queue{to};
    while (!queue.empty()) {
        const NodeIndex f = queue.front();
        queue.pop_front();
        for (EdgeIndex e = nodes_[f].first_out; e != kNoIndex; e = edges_[e].next_out) {
            const NodeIndex g = edges_[e].target;
            if (g == from) {
                std::vector<NodeIndex> path{from, f};
                for (NodeIndex at = f; at != to;) {
                    at = reached_from.at(at);
                    path.push_back(at);
                }
                return std::vector<NodeIndex>(path.rbegin(), path.rend());
            }
            // Only the first arrival at a node is recorded and queued, which keeps the path
            // shortest and queues no node twice.
            if (visited.insert(g).second) {
                reached_from.emplace(g, f);
                queue.push_back(g);
            }
        }
    }
    return std::nullopt;
}

// Both indices must be valid, as they are not checked here. A refused edge leaves the graph
// untouched.
GraphResult<void> Dag::add_checked_edge(NodeIndex from, NodeIndex to, double weight, std::optional<std::string> label) {
    if (auto path = find_path(from, to)) {
        // Joined by position, not by what was written so far: an empty name still takes its separator.
        std::string joined;
        for (std::size_t i = 0; i < path->size(); ++i) {
            if (i > 0) joined += " -> ";
            joined += nodes_[(*path)[i]].name;
        }
        return std::unexpected(GraphError::cycle_detected("Edge " + nodes_[from].name + " -> " + nodes_[to].name +
                                                          " would create a cycle: " + joined));
    }
    const auto index = static_cast<EdgeIndex>(edges_.size());
    // The edge takes the old head as its next_out before the node is pointed at it; in the other
    // order the edge would link to itself and the chain would never end.
    edges_.push_back(Edge{from, to, weight, std::move(label), nodes_[from].first_out});
    nodes_[from].first_out = index;
    invalidate_order();
    return {};
}

GraphResult<void> Dag::add_edge(const std::string& from, const std::string& to, std::optional<double> weight,
                                std::optional<std::string> label) {
    // `from` is looked up first, so it is the one reported when both names are unknown.
    auto f = node_index(from);
    if (!f) return std::unexpected(f.error());
    auto t = node_index(to);
    if (!t) return std::unexpected(t.error());
    return add_checked_edge(*f, *t, weight.value_or(1.0), std::move(label));
}

}  // namespace orvane
