#pragma once
// The graph's JSON form: {"nodes":[{"name","payload"}],"edges":[{"from","to","weight","label"}]}.
// The writer is indented and byte-stable; the reader is strict (see read_graph).
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/graph/mod.hpp"

namespace orvane {

struct SerializableNode {
    std::string name;
    std::optional<std::string> payload;  // the payload's JSON text as written; never kept by a Dag
};

struct SerializableEdge {
    std::string from;
    std::string to;
    double weight = 1.0;
    std::optional<std::string> label;
};

struct SerializableGraph {
    std::vector<SerializableNode> nodes;
    std::vector<SerializableEdge> edges;
};

// Reads a whole graph text. Both "nodes" and "edges" are required, "weight" too; "payload" and
// "label" are optional and null counts as absent; other keys are skipped; a repeated known key is
// an error; each record may also be an array of its fields in order. The error text ends with
// " at line {} column {}".
std::expected<SerializableGraph, std::string> read_graph(std::string_view text);

// The shortest decimal that reads back to `value`, keeping ".0" on integral values; null when not finite.
std::string json_number(double value);
// `text` as a JSON string: quote, reverse solidus and control characters escaped, the rest as is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace orvane
