#pragma once
// The orvane DAG: uniquely named nodes and weighted, optionally labelled edges, refusing every edge
// that would close a cycle. Nothing is ever removed, so node and edge indices are the order of
// addition. The topological order is cached per generation behind a reader-writer lock, so holders
// of shared access may ask for it at once; changes need exclusive access to the whole Dag.
#include <cstdint>
#include <expected>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

class GraphError {
public:
    enum class Kind : std::uint8_t { CycleDetected, NodeNotFound, DuplicateNode, EdgeNotFound, StaleNodeReference, Other };

    static GraphError cycle_detected(std::string text) { return {Kind::CycleDetected, std::move(text), {}}; }
    static GraphError node_not_found(std::string name) { return {Kind::NodeNotFound, std::move(name), {}}; }
    static GraphError duplicate_node(std::string name) { return {Kind::DuplicateNode, std::move(name), {}}; }
    static GraphError edge_not_found(std::string from, std::string to) {
        return {Kind::EdgeNotFound, std::move(from), std::move(to)};
    }
    static GraphError stale_node_reference(std::string text) { return {Kind::StaleNodeReference, std::move(text), {}}; }
    static GraphError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

    Kind kind() const { return kind_; }
    // The carried text (the node name, or the first of the two names of EdgeNotFound).
    const std::string& text() const { return text_; }
    std::string message() const;

private:
    GraphError(Kind kind, std::string text, std::string second)
        : kind_(kind), text_(std::move(text)), second_(std::move(second)) {}
    Kind kind_;
    std::string text_;
    std::string second_;
};

template <class T>
using GraphResult = std::expected<T, GraphError>;

struct Node {
    std::string name;
    EdgeIndex first_out = kNoIndex;  // newest outgoing edge
};

struct Edge {
    NodeIndex source = kNoIndex;
    NodeIndex target = kNoIndex;
    double weight = 1.0;
    std::optional<std::string> label;
    EdgeIndex next_out = kNoIndex;  // the source's next older outgoing edge
};

struct SerializableGraph;

class Dag {
public:
    Dag() = default;
    // A moved Dag keeps its nodes, edges and generation; the order cache starts empty.
    Dag(Dag&& other) noexcept;
    Dag& operator=(Dag&&) = delete;

    GraphResult<void> add_node(std::string name);
    GraphResult<void> add_edge(const std::string& from, const std::string& to, std::optional<double> weight = {},
                               std::optional<std::string> label = {});
    GraphResult<NodeIndex> node_index(const std::string& name) const;
    // The path by which `to` already reaches `from`, from `to` to `from`; none when it does not.
    std::optional<std::vector<NodeIndex>> find_path(NodeIndex from, NodeIndex to) const;

    // Node names in topological order (Kahn, ties by name in byte order); cached per generation.
    GraphResult<std::vector<std::string>> topological_order() const;

    // Indented JSON of the nodes and edges in order of addition; the same Dag gives the same bytes.
    GraphResult<std::string> to_json() const;
    static GraphResult<Dag> from_serializable(SerializableGraph graph);

    std::size_t node_count() const { return nodes_.size(); }
    std::size_t edge_count() const { return edges_.size(); }
    const std::vector<Node>& nodes() const { return nodes_; }
    const std::vector<Edge>& edges() const { return edges_; }
    const std::string& name_of(NodeIndex index) const { return nodes_[index].name; }
    // Outgoing edges of `node`, newest first.
    std::vector<EdgeIndex> outgoing(NodeIndex node) const;
    std::uint64_t generation() const { return generation_; }
    // How many times the order was computed rather than read from the cache (for tests of the cache).
    std::uint64_t order_computations() const;

private:
    void invalidate_order();
    GraphResult<void> add_checked_edge(NodeIndex from, NodeIndex to, double weight, std::optional<std::string> label);

    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
    std::unordered_map<std::string, NodeIndex> index_;
    std::uint64_t generation_ = 0;

    mutable std::shared_mutex order_lock_;
    mutable std::optional<std::vector<std::string>> cached_order_;
    mutable std::uint64_t cached_generation_ = 0;
    mutable std::uint64_t computations_ = 0;
};

}  // namespace orvane
