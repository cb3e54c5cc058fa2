// The orvane DAG: construction and cycle refusal, topological order and its tie rule, the JSON
// writer byte for byte and the reader's errors.
#include <gtest/gtest.h>

#include "orvane/graph/mod.hpp"
#include "orvane/graph/serialization.hpp"

namespace orvane {
namespace {

using Edges = std::vector<std::pair<std::string, std::string>>;

// Adds the nodes first because an edge needs both ends to exist. The order of edges matters to
// callers, as it decides which path a cycle error shows. EXPECT is used because ASSERT can't
// return from a function with a result; a failed addition is recorded and building goes on.
Dag build(const std::vector<std::string>& nodes, const Edges& edges) {
    Dag dag;
    for (const auto& n : nodes) EXPECT_TRUE(dag.add_node(n).has_value()) << n;
    for (const auto& [f, t] : edges) EXPECT_TRUE(dag.add_edge(f, t).has_value()) << f << "->" << t;
    return dag;
}

TEST(DagConstruction, RefusedAdditionsNameTheirCause) {
    struct Case {
        const char* what;
        std::vector<std::string> nodes;
        Edges edges;
        std::pair<std::string, std::string> refused;
        std::string message;
    };
    // The source is looked up before the target, so with both missing the error names the source.
    // For a refused edge c -> a, the path shown is the existing one from a to c, which the new
    // edge would close. A self loop gives a path of one node.
    const std::vector<Case> cases = {
        {"unknown target", {"a"}, {}, {"a", "x"}, "Node not found: x"},
        {"neither exists names the source", {}, {}, {"p", "q"}, "Node not found: p"},
        {"self loop", {"a"}, {}, {"a", "a"}, "Cycle detected: Edge a -> a would create a cycle: a"},
        {"closing a chain", {"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}, {"c", "a"},
         "Cycle detected: Edge c -> a would create a cycle: a -> b -> c"},
        // a->c was added after a->b, so the search meets it first.
        {"newest edge first", {"a", "b", "c", "d"}, {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}}, {"d", "a"},
         "Cycle detected: Edge d -> a would create a cycle: a -> c -> d"},
        // An empty name is a name like any other in the path, separators included.
        {"empty name in the path", {"", "b"}, {{"", "b"}}, {"b", ""},
         "Cycle detected: Edge b ->  would create a cycle:  -> b"},
        {"empty name in the middle", {"a", "", "c"}, {{"a", ""}, {"", "c"}}, {"c", "a"},
         "Cycle detected: Edge c -> a would create a cycle: a ->  -> c"},
    };
    for (const Case& c : cases) {
        Dag dag = build(c.nodes, c.edges);
        // Taken before the refused call, to show that a refusal leaves no trace: neither the
        // generation nor the edge count may move. The weight and label passed below must vanish
        // with the edge.
        const auto generation = dag.generation();
        auto added = dag.add_edge(c.refused.first, c.refused.second, 2.0, "lost");
        ASSERT_FALSE(added.has_value()) << c.what;
        EXPECT_EQ(added.error().message(), c.message) << c.what;
        EXPECT_EQ(dag.generation(), generation) << c.what;
        EXPECT_EQ(dag.edge_count(), c.edges.size()) << c.what;
    }
}

TEST(DagConstruction, NamesAreExactParallelEdgesAndWeightsKept) {
    Dag dag;
    ASSERT_TRUE(dag.add_node("a"));
    // The second "a" is refused and the first stays, so the count is still 1.
    auto dup = dag.add_node("a");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind(), GraphError::Kind::DuplicateNode);
    EXPECT_EQ(dup.error().message(), "Duplicate node: a");
    EXPECT_EQ(dag.node_count(), 1u);
    // Names are compared exactly: "a", "A" and the empty string are three separate nodes.
    ASSERT_TRUE(dag.add_node("A"));
    ASSERT_TRUE(dag.add_node(""));
    ASSERT_TRUE(dag.add_edge("a", "A"));
    // A second edge between the same nodes is kept as its own edge. Its explicit weight of 0.0
    // must not be taken for "not given", which would yield the default of 1.0.
    ASSERT_TRUE(dag.add_edge("a", "A", 0.0));
    ASSERT_TRUE(dag.add_edge("a", "", -2.5, "neg"));
    ASSERT_EQ(dag.edge_count(), 3u);
    EXPECT_EQ(dag.edges()[0].weight, 1.0);
    EXPECT_EQ(dag.edges()[1].weight, 0.0);
    EXPECT_EQ(dag.edges()[2].weight, -2.5);
    // Node 0 is "a". Its edges come newest first, the reverse of edges(), and the cycle search
    // relies on the same order to pick its path.
    EXPECT_EQ(dag.outgoing(0), (std::vector<EdgeIndex>{2, 1, 0}));
}

TEST(GraphErrorMessages, VariantsNoOperationRaises) {
    EXPECT_EQ(GraphError::edge_not_found("a", "b").message(), "Edge not found: a -> b");
    EXPECT_EQ(GraphError::stale_node_reference("n").message(),
              "Stale node reference: n (the node was removed or replaced after the ref was created)");
    EXPECT_EQ(GraphError::other("x").message(), "Graph error: x");
}

TEST(TopologicalOrder, KahnWithFifoQueueAndByteOrderTies) {
    struct Case {
        const char* what;
        std::vector<std::string> nodes;
        Edges edges;
        std::vector<std::string> order;
    };
    // Nodes without incoming edges start the queue in byte order, and freed nodes join at the
    // back. With x -> a and a free y, taking x leaves y, a in the queue, so the result is x, y, a
    // and not x, a, y. "10" comes before "9" because the byte for 1 is smaller. The two-byte é
    // follows z because bytes compare as unsigned values. With parallel edges, b waits for both
    // but is listed once.
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}},
        {"independent sorted", {"b", "a", "c"}, {}, {"a", "b", "c"}},
        {"freed node waits behind ready ones", {"x", "y", "a"}, {{"x", "a"}}, {"x", "y", "a"}},
        {"diamond", {"a", "b", "c", "d"}, {{"a", "c"}, {"c", "d"}, {"a", "b"}, {"b", "d"}}, {"a", "b", "c", "d"}},
        {"upper case first", {"a", "Z"}, {}, {"Z", "a"}},
        {"digits by bytes", {"9", "10"}, {}, {"10", "9"}},
        {"non-ASCII after ASCII", {"\xc3\xa9", "z"}, {}, {"z", "\xc3\xa9"}},
        {"parallel edges", {"b", "a"}, {{"a", "b"}, {"a", "b"}}, {"a", "b"}},
    };
    for (const Case& c : cases) {
        Dag dag = build(c.nodes, c.edges);
        auto order = dag.topological_order();
        ASSERT_TRUE(order) << c.what;
        EXPECT_EQ(*order, c.order) << c.what;
    }
}

TEST(TopologicalOrder, CachedUntilTheDagChanges) {
    Dag dag = build({"a", "b"}, {{"a", "b"}});
    // Two calls give equal results from one computation, which the counter shows.
    EXPECT_EQ(*dag.topological_order(), *dag.topological_order());
    EXPECT_EQ(dag.order_computations(), 1u);
    EXPECT_FALSE(dag.add_edge("b", "a"));  // a refused edge keeps the cache
    (void)dag.topological_order();
    EXPECT_EQ(dag.order_computations(), 1u);
    ASSERT_TRUE(dag.add_node("c"));
    // With c added, a and c are both ready at the start. Taking a frees b, which queues behind c,
    // so the order is a, c, b.
    EXPECT_EQ(*dag.topological_order(), (std::vector<std::string>{"a", "c", "b"}));
    EXPECT_EQ(dag.order_computations(), 2u);
}

TEST(GraphJson, WriterBytes) {
    // Empty lists stay on one line, and no newline follows the last brace.
    EXPECT_EQ(*Dag().to_json(), "{\n  \"nodes\": [],\n  \"edges\": []\n}");
    Dag ab = build({"a", "b"}, {{"a", "b"}});
    // A whole weight keeps its ".0", and an edge without a label has no label key instead of a
    // null one.
    EXPECT_EQ(*ab.to_json(),
              "{\n  \"nodes\": [\n    {\n      \"name\": \"a\"\n    },\n    {\n      \"name\": \"b\"\n    }\n  ],\n"
              "  \"edges\": [\n    {\n      \"from\": \"a\",\n      \"to\": \"b\",\n      \"weight\": 1.0\n    }\n  ]\n}");
    Dag labelled;
    ASSERT_TRUE(labelled.add_node("q\"\n\x01"));
    ASSERT_TRUE(labelled.add_node("r"));
    ASSERT_TRUE(labelled.add_edge("q\"\n\x01", "r", 0.1, "l"));
    EXPECT_EQ(*labelled.to_json(),
              "{\n  \"nodes\": [\n    {\n      \"name\": \"q\\\"\\n\\u0001\"\n    },\n    {\n      \"name\": \"r\"\n    }\n"
              "  ],\n  \"edges\": [\n    {\n      \"from\": \"q\\\"\\n\\u0001\",\n      \"to\": \"r\",\n"
              "      \"weight\": 0.1,\n      \"label\": \"l\"\n    }\n  ]\n}");
}

TEST(GraphJson, RoundTripIsByteForByte) {
    Dag dag;
    // The names are deliberately out of byte order, so the rebuild must keep insertion order to
    // give the same text.
    for (const char* n : {"load", "\xc3\xa9", "b", "a"}) ASSERT_TRUE(dag.add_node(n));
    ASSERT_TRUE(dag.add_edge("load", "b", 2.5, "x"));
    ASSERT_TRUE(dag.add_edge("load", "a"));
    ASSERT_TRUE(dag.add_edge("\xc3\xa9", "a", 1e300));
    const std::string text = *dag.to_json();
    auto graph = read_graph(text);
    ASSERT_TRUE(graph) << graph.error();
    // The graph is moved from here and must not be used afterwards; the comparison needs only the
    // saved text.
    auto rebuilt = Dag::from_serializable(std::move(*graph));
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(*rebuilt->to_json(), text);
}

TEST(GraphJson, ReaderAcceptsItsForms) {
    // The unknown key "version" is skipped. A payload is kept as JSON text, while a null payload
    // or label counts as absent.
    auto g = read_graph(R"({"nodes":[{"name":"a","payload":{"k":1}},{"name":"b","payload":null}],)"
                        R"("version":3,"edges":[{"from":"a","to":"b","weight":2,"label":null}]})");
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->nodes[0].payload, "{\"k\":1}");
    EXPECT_FALSE(g->nodes[1].payload);
    EXPECT_FALSE(g->edges[0].label);
    auto dag = Dag::from_serializable(std::move(*g));
    ASSERT_TRUE(dag);
    // The newline right after 2.0, with no comma, shows that weight is the last key, so the null
    // label wasn't written. The integer 2 has become a double.
    EXPECT_NE(dag->to_json()->find("\"weight\": 2.0\n"), std::string::npos);

    // A graph, node or edge may also be an array with its fields in a fixed order, and both forms
    // can be mixed. Whitespace around the document is allowed.
    auto arrays = read_graph(" [[[\"a\", null], {\"name\": \"b\"}], [[\"b\", \"a\", 1.5, \"l\"]]]\r\n");
    ASSERT_TRUE(arrays) << arrays.error();
    EXPECT_EQ(arrays->edges[0].from, "b");
    EXPECT_EQ(arrays->edges[0].label, "l");
}

TEST(GraphJson, ReaderErrors) {
    struct Case {
        std::string text;
        const char* starts_with;
    };
    // The array forms must be complete, so ["a"] is refused for a node although payload may be
    // left out of an object. In an object, weight is required too. The last case nests 129 arrays,
    // which is reported as too deep.
    const std::vector<Case> cases = {
        {R"({"nodes":[],"edges":[{"from":"a","to":"b"}]})", "missing field `weight`"},
        {R"({"nodes":[]})", "missing field `edges`"},
        {R"({"nodes":[],"nodes":[],"edges":[]})", "duplicate field `nodes`"},
        {R"({"nodes":null,"edges":[]})", "invalid type: null, expected a sequence"},
        {R"([[]])", "invalid length 1, expected struct SerializableGraph with 2 elements"},
        {R"({"nodes":[["a"]],"edges":[]})", "invalid length 1, expected struct SerializableNode with 2 elements"},
        {R"({"nodes":[{"payload":1}],"edges":[]})", "missing field `name`"},
        {R"({"nodes":[{"name":"a","name":"b"}],"edges":[]})", "duplicate field `name`"},
        {R"({"nodes":[],"edges":[["a","b",1]]})", "invalid length 3, expected struct SerializableEdge with 4 elements"},
        {R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":"1"}]})", "invalid type: string \"1\", expected f64"},
        {R"({"nodes":[],"edges":[]} x)", "trailing characters"},
        {R"({"nodes":[],"edges":[)", "EOF while parsing"},
        {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded"},
    };
    for (const Case& c : cases) {
        auto g = read_graph(c.text);
        ASSERT_FALSE(g) << c.text;
        // rfind starting at 0 can match only at the very beginning, so this is a prefix test. The
        // position is checked separately by its wording alone.
        EXPECT_EQ(g.error().rfind(c.starts_with, 0), 0u) << c.text << " => " << g.error();
        EXPECT_NE(g.error().find(" at line "), std::string::npos) << g.error();
    }
}

TEST(GraphJson, RebuildRepeatsTheChecks) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Each text is well formed and passes read_graph, which doesn't look at how nodes and edges
    // relate. Duplicates, unknown names and cycles come to light when the DAG is rebuilt. Edges
    // are added in list order, so a -> b is accepted and b -> a is the one refused.
    const std::vector<Case> cases = {
        {R"({"nodes":[{"name":"a"},{"name":"a"}],"edges":[]})", "Duplicate node: a"},
        {R"({"nodes":[{"name":"a"}],"edges":[{"from":"a","to":"q","weight":1}]})", "Node not found: q"},
        {R"({"nodes":[{"name":"a"},{"name":"b"}],"edges":[{"from":"a","to":"b","weight":1},{"from":"b","to":"a","weight":1}]})",
         "Cycle detected: Edge b -> a would create a cycle: a -> b"},
        {R"({"nodes":[{"name":"a"}],"edges":[{"from":"a","to":"a","weight":1}]})",
         "Cycle detected: Edge a -> a would create a cycle: a"},
    };
    for (const Case& c : cases) {
        auto g = read_graph(c.text);
        ASSERT_TRUE(g) << g.error();
        auto dag = Dag::from_serializable(std::move(*g));
        ASSERT_FALSE(dag) << c.text;
        // Here the error is a GraphError with the same wording as direct additions, while
        // read_graph reports plain text.
        EXPECT_EQ(dag.error().message(), c.message);
    }
    // Nodes come before edges, so an edge may name a node listed later.
    auto later = read_graph(R"({"edges":[{"from":"a","to":"b","weight":1}],"nodes":[{"name":"b"},{"name":"a"}]})");
    ASSERT_TRUE(later);
    EXPECT_TRUE(Dag::from_serializable(std::move(*later)));
}

}  // namespace
}  // namespace orvane
