/*
 * Lists a Dag's nodes with each edge's source ahead of its target, by counting incoming edges and
 * releasing a node when its count falls to zero. The graph is only read.
 */
#include "orvane/algorithms/toposort.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>

namespace orvane {

std::expected<std::vector<NodeIndex>, std::string> toposort(const Dag& dag) {
    const auto& nodes = dag.nodes();
    const auto& edges = dag.edges();
    // std::string compares as unsigned bytes (char_traits<char>::lt), which is the order wanted.
    auto by_name = [&](NodeIndex a, NodeIndex b) { return nodes[a].name < nodes[b].name; };

    std::unordered_map<NodeIndex, std::size_t> in_degree;
    in_degree.reserve(nodes.size());
    for (NodeIndex n = 0; n < nodes.size(); ++n) {
        // An edge from a lower index may have created this entry already; try_emplace keeps that
        // count, where an assignment would reset it to 0.
        in_degree.try_emplace(n, 0);
        for (EdgeIndex e = nodes[n].first_out; e != kNoIndex; e = edges[e].next_out) ++in_degree[edges[e].target];
    }
    std::vector<NodeIndex> ready;
    for (NodeIndex n = 0; n < nodes.size(); ++n)
        if (in_degree[n] == 0) ready.push_back(n);
    std::stable_sort(ready.begin(), ready.end(), by_name);
    std::deque<NodeIndex> queue(ready.begin(), ready.end());

    std::vector<NodeIndex> order;
    order.reserve(nodes.size());
    while (!queue.empty()) {
        const NodeIndex n = queue.front();
        queue.pop_front();
        order.push_back(n);
        std::vector<NodeIndex> targets;
        for (EdgeIndex e = nodes[n].first_out; e != kNoIndex; e = edges[e].next_out) targets.push_back(edges[e].target);
        // The edge chain runs in link order, so the sort is what makes siblings released together
        // come out by name.
        std::stable_sort(targets.begin(), targets.end(), by_name);
        for (NodeIndex t : targets)
            if (--in_degree[t] == 0) queue.push_back(t);
    }
    // Nodes on a cycle, and those reachable from it, never fall to zero and so are missing from
    // the order.
    if (order.size() != nodes.size()) return std::unexpected(std::string("Graph contains a cycle"));
    return order;
}

}  // namespace orvane
