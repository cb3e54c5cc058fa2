/*
 * Writes a Dag out as indented JSON and rebuilds one from such text in two stages. read_graph
 * parses the text into a tree of json_text values, and GraphDecoder checks that tree and copies it
 * into plain records. Dag::from_serializable then replays the records into an empty Dag, nodes
 * before edges, because edges name their ends. Faults of form come back as strings ending in a
 * position in the text, while faults of the graph itself, such as an edge to an unknown node, come
 * back as GraphError without one. Payloads stop at the records: from_serializable passes on the
 * name alone.
 */
#include "orvane/graph/serialization.hpp"

#include <charconv>
#include <cmath>

#include "orvane/graph/json_text.hpp"

namespace orvane {

using json_text::Value;

// to_chars without a precision gives the shortest digits that read back to the same double, and 64
// bytes hold the longest of them, so `ec` is not looked at. 1.0 comes out as "1" and becomes
// "1.0"; 0.1 and 1e+30 already contain a point or an exponent and stay as they are.
std::string json_number(double value) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value)) return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string out(buf, end);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a
                // control character without the cast.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += kHex[(c >> 4) & 0xF];
                    out += kHex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// The separator goes before each record, the first getting only a line break, so no comma trails.
// An empty list closes on its own line as "[]". The text ends at the closing brace, with no line
// break after it.
GraphResult<std::string> Dag::to_json() const {
    std::string out = "{\n  \"nodes\": [";
    for (std::size_t i = 0; i < nodes_.size(); ++i) {
        out += i == 0 ? "\n" : ",\n";
        out += "    {\n      \"name\": ";
        append_json_string(out, nodes_[i].name);
        out += "\n    }";
    }
    out += nodes_.empty() ? "],\n" : "\n  ],\n";
    out += "  \"edges\": [";
    for (std::size_t i = 0; i < edges_.size(); ++i) {
        const Edge& e = edges_[i];
        out += i == 0 ? "\n" : ",\n";
        out += "    {\n      \"from\": ";
        // Ends are written as names, not indices, so the text does not depend on how nodes are
        // numbered; from_serializable looks the names up again.
        append_json_string(out, nodes_[e.source].name);
        out += ",\n      \"to\": ";
        append_json_string(out, nodes_[e.target].name);
        out += ",\n      \"weight\": " + json_number(e.weight);
        // An edge without a label gets no "label" key at all, which the reader takes the same way
        // as null.
        if (e.label) {
            out += ",\n      \"label\": ";
            append_json_string(out, *e.label);
        }
        out += "\n    }";
    }
    out += edges_.empty() ? "]\n}" : "\n  ]\n}";
    return out;
}

// Takes the records by value so that names and labels can be moved out of them. The first fault
// ends the load, and the partly built Dag is dropped with it.
GraphResult<Dag> Dag::from_serializable(SerializableGraph graph) {
    Dag dag;
    for (SerializableNode& node : graph.nodes) {
        // Repeats are caught here, while the name is still in the record and can be moved into the
        // error; the result of add_node below is not looked at.
        if (dag.index_.contains(node.name)) return std::unexpected(GraphError::duplicate_node(std::move(node.name)));
        (void)dag.add_node(std::move(node.name));
    }
    for (SerializableEdge& edge : graph.edges) {
        // Every node is in by now, so an edge may name nodes in any order, and a name not found
        // here is in no node record.
        auto from = dag.node_index(edge.from);
        if (!from) return std::unexpected(from.error());
        auto to = dag.node_index(edge.to);
        if (!to) return std::unexpected(to.error());
        if (auto added = dag.add_checked_edge(*from, *to, edge.weight, std::move(edge.label)); !added)
            return std::unexpected(added.error());
    }
    return dag;
}

namespace {

// Decodes the parsed tree into the records, reporting each fault at the offending value's end.
class GraphDecoder {
public:
    // Keeps only a view. It must be the very text the tree was parsed from, since the values'
    // offsets index into it, and it must outlive the decoder.
    explicit GraphDecoder(std::string_view doc) : doc_(doc) {}

    // `nodes` and `edges` point into the tree, which has to stay alive and unchanged during the
    // call.
    std::expected<SerializableGraph, std::string> graph(const Value& v) {
        SerializableGraph g;
        const Value* nodes = nullptr;
        const Value* edges = nullptr;
        if (v.type == Value::Type::Array) {
            if (v.items.size() != 2) return invalid_length(v, "struct SerializableGraph with 2 elements");
            nodes = &v.items[0];
            edges = &v.items[1];
        } else if (v.type == Value::Type::Object) {
            // Both keys are required, so success leaves neither pointer null and they can be
            // followed below without a check.
            if (auto found = fields(v, {"nodes", "edges"}, {&nodes, &edges}, 2); !found) return std::unexpected(found.error());
        } else {
            return invalid_type(v, "struct SerializableGraph");
        }
        // Both containers are checked before a record is read, so an "edges" of the wrong type is
        // reported ahead of a bad node.
        if (nodes->type != Value::Type::Array) return invalid_type(*nodes, "a sequence");
        if (edges->type != Value::Type::Array) return invalid_type(*edges, "a sequence");
        for (const Value& n : nodes->items) {
            auto node = read_node(n);
            if (!node) return std::unexpected(node.error());
            g.nodes.push_back(std::move(*node));
        }
        for (const Value& e : edges->items) {
            auto edge = read_edge(e);
            if (!edge) return std::unexpected(edge.error());
            g.edges.push_back(std::move(*edge));
        }
        return g;
    }

private:
    std::unexpected<std::string> error_at(const Value& v, const std::string& message) const {
        return std::unexpected(json_text::at(doc_, v.end, message));
    }
    std::unexpected<std::string> invalid_type(const Value& v, std::string_view expected) const {
        return error_at(v, "invalid type: " + json_text::describe(v) + ", expected " + std::string(expected));
    }
    std::unexpected<std::string> invalid_length(const Value& v, std::string_view expected) const {
        return error_at(v, "invalid length " + std::to_string(v.items.size()) + ", expected " + std::string(expected));
    }

    // Finds the known keys of an object: the first `required` must be present, a repeat is an
    // error, every other key is skipped.
    std::expected<void, std::string> fields(const Value& v, std::initializer_list<std::string_view> keys,
                                            std::initializer_list<const Value**> slots, std::size_t required) const {
        // The two lists run in parallel: the value found under names[i] goes to *out[i]. Callers
        // must start the slots at null, which stands for "not seen yet".
        const std::vector<std::string_view> names(keys);
        const std::vector<const Value**> out(slots);
        for (const auto& [key, value] : v.members) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (key != names[i]) continue;
                // Tests whether the key was seen, not what it held, so a second "payload" is a
                // repeat even if the first was null.
                if (*out[i] != nullptr) return error_at(value, "duplicate field `" + key + "`");
                *out[i] = &value;
            }
        }
        // Reports the first missing key in the order of `names`, at the end of the whole object,
        // as there is no value to point at.
        for (std::size_t i = 0; i < required; ++i)
            if (*out[i] == nullptr) return error_at(v, "missing field `" + std::string(names[i]) + "`");
        return {};
    }

    // Value and error are both strings here; only the std::unexpected wrapper tells them apart.
    std::expected<std::string, std::string> string_of(const Value& v) const {
        if (v.type != Value::Type::String) return invalid_type(v, "a string");
        return v.text;
    }

    // The array form must have both elements, so a node without a payload is written ["a", null].
    // The object form may leave the payload out, and then the pointer stays null.
    std::expected<SerializableNode, std::string> read_node(const Value& v) const {
        const Value* name = nullptr;
        const Value* payload = nullptr;
        if (v.type == Value::Type::Array) {
            if (v.items.size() != 2) return invalid_length(v, "struct SerializableNode with 2 elements");
            name = &v.items[0];
            payload = &v.items[1];
        } else if (v.type == Value::Type::Object) {
            if (auto found = fields(v, {"name", "payload"}, {&name, &payload}, 1); !found) return std::unexpected(found.error());
        } else {
            return invalid_type(v, "struct SerializableNode");
        }
        SerializableNode node;
        auto text = string_of(*name);
        if (!text) return std::unexpected(text.error());
        node.name = std::move(*text);
        // Cuts the payload out of the document by its offsets, so its inner spacing, key order and
        // number spelling are kept.
        if (payload != nullptr && payload->type != Value::Type::Null)
            node.payload = std::string(doc_.substr(payload->begin, payload->end - payload->begin));
        return node;
    }

    // The array form needs all four elements, as in ["a", "b", 1.5, null]. Fields are checked in
    // the order from, to, weight, label, and the first bad one is reported.
    std::expected<SerializableEdge, std::string> read_edge(const Value& v) const {
        const Value* from = nullptr;
        const Value* to = nullptr;
        const Value* weight = nullptr;
        const Value* label = nullptr;
        if (v.type == Value::Type::Array) {
            if (v.items.size() != 4) return invalid_length(v, "struct SerializableEdge with 4 elements");
            from = &v.items[0];
            to = &v.items[1];
            weight = &v.items[2];
            label = &v.items[3];
        } else if (v.type == Value::Type::Object) {
            if (auto found = fields(v, {"from", "to", "weight", "label"}, {&from, &to, &weight, &label}, 3); !found)
                return std::unexpected(found.error());
        } else {
            return invalid_type(v, "struct SerializableEdge");
        }
        SerializableEdge edge;
        auto f = string_of(*from);
        if (!f) return std::unexpected(f.error());
        auto t = string_of(*to);
        if (!t) return std::unexpected(t.error());
        // A weight must be present in either form, so the record's default of 1.0 is never what a
        // read edge ends up with.
        if (weight->type != Value::Type::Number) return invalid_type(*weight, "f64");
        edge.from = std::move(*f);
        edge.to = std::move(*t);
        edge.weight = weight->number;
        if (label != nullptr && label->type != Value::Type::Null) {
            auto l = string_of(*label);
            if (!l) return std::unexpected(l.error());
            edge.label = std::move(*l);
        }
        return edge;
    }

    std::string_view doc_;
};

}  // namespace

// The tree lives only for this call; the records returned own their strings. Repeated names and
// unknown ends are not looked for here but in from_serializable.
std::expected<SerializableGraph, std::string> read_graph(std::string_view text) {
    auto tree = json_text::parse(text);
    if (!tree) return std::unexpected(tree.error());
    return GraphDecoder(text).graph(*tree);
}

}  // namespace orvane
