#pragma once
// The record every workflow step carries (its task, its job's options, and the step options the
// Python package interprets), and the step-metadata map of a definition with its JSON text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/model/queue_error.hpp"

namespace kestro::workflows {

struct StepMetadata {
    std::string task_name;
    std::optional<std::string> queue;
    std::optional<std::string> args_template;
    std::optional<std::string> kwargs_template;
    std::optional<std::int32_t> max_retries;
    std::optional<std::int64_t> timeout_ms;
    std::optional<std::int32_t> priority;
    std::optional<std::string> fan_out;
    std::optional<std::string> fan_in;
    std::optional<std::string> condition;
    std::optional<std::string> gate;
    std::optional<std::string> sub_workflow;
    std::optional<std::string> compensate;
    std::optional<std::string> cache;

    bool operator==(const StepMetadata&) const = default;

    // Compact JSON in field order; absent fields are left out, never written as null.
    void serialize(std::string& out) const;
    // One record from a parsed JSON value (an object by key, or an array by position).
    // The error is the reader's message alone.
    static std::expected<StepMetadata, std::string> from_json(const nlohmann::ordered_json& value);
};

// Step name -> record. Unordered: consumers compare parsed maps, never texts.
using StepMetadataMap = std::unordered_map<std::string, StepMetadata>;

std::string serialize_step_metadata_map(const StepMetadataMap& map);
// A whole text holding one JSON object of records. The error is the reader's message alone; each
// caller puts its own words around it.
std::expected<StepMetadataMap, std::string> read_step_metadata_map(std::string_view text);

}  // namespace kestro::workflows
