// The Redis workflow store: nodes. Inserts and field changes run as scripts that check the node
// hash first, so a missing node is never created and a taken name is never overwritten.
#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "workflows/redis_workflow_storage.hpp"
#include "workflows/redis_workflow_support.hpp"

namespace kestro::workflows {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The node's fields in the order they are written; absent values are left out.
Pairs node_fields(const WorkflowNode& n) {
    // These three and status are written for every node, so an inserted node's hash is never
    // empty. get_node and list_nodes count on that: they take an empty hash to mean that no node
    // is there.
    Pairs out{{"id", n.id}, {"run_id", n.run_id}, {"node_name", n.node_name}};
    // Only a missing value is left out; an empty string that is present is still written as an
    // empty field.
    auto text = [&](const char* name, const std::optional<std::string>& v) {
        if (v) out.emplace_back(name, *v);
    };
    // Generic in its value type, because the counts and the times are optionals of different
    // integer types.
    auto number = [&](const char* name, const auto& v) {
        if (v) out.emplace_back(name, std::to_string(*v));
    };
    text("job_id", n.job_id);
    out.emplace_back("status", std::string(status_text(n.status)));
    text("result_hash", n.result_hash);
    number("fan_out_count", n.fan_out_count);
    number("started_at", n.started_at);
    number("completed_at", n.completed_at);
    text("error", n.error);
    text("compensation_job_id", n.compensation_job_id);
    number("compensation_started_at", n.compensation_started_at);
    number("compensation_completed_at", n.compensation_completed_at);
    text("compensation_error", n.compensation_error);
    return out;
}

}  // namespace

// Checks every run first, then sends the whole batch in one script call. A run outside the
// namespace therefore stops the batch before any node is written, even when the earlier nodes
// belong to accepted runs.
Status RedisWorkflowStorage::insert_nodes(const std::vector<WorkflowNode>& nodes) const {
    std::unordered_set<std::string> checked;
    for (const WorkflowNode& n : nodes) {
        // One lookup per distinct run: fifty children of the same run cost a single check.
        if (!checked.insert(n.run_id).second) continue;
        // True means the run is not in this store's namespace, so the true branch is the one that
        // refuses.
        auto foreign = ensure_run_in_namespace(n.run_id);
        if (!foreign) return fail(std::move(foreign).error());
        if (*foreign) return fail(workflow_error::run_not_found(n.run_id));
    }
    // An empty batch succeeds without a call to the server, as the loop above had nothing to check
    // either.
    if (nodes.empty()) return {};
    redis::Argv keys;
    redis::Argv args;
    for (const WorkflowNode& n : nodes) {
        // Two keys per node, the node's hash and then the run's set of node names, which
        // list_nodes reads. The set key is repeated for nodes of the same run so that the keys
        // stay in step with the nodes.
        keys.push_back(node_key(n.run_id, n.node_name));
        keys.push_back(run_nodes_key(n.run_id));
        const Pairs fields = node_fields(n);
        args.push_back(n.node_name);
        // Counts pairs, not strings, and marks where the next node's arguments begin. A node with
        // only its four required fields sends its name, "4" and then eight strings.
        args.push_back(std::to_string(fields.size()));
        for (const auto& [field, value] : fields) {
            args.push_back(field);
            args.push_back(value);
        }
    }
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = redis_wf::run_script(**c, "wf_insert_nodes", keys, args);
    if (!r) return fail(std::move(r).error());
    // Zero means the batch went in. Any other reply is the position, counted from one, of a node
    // whose name is taken: 3 refers to nodes.at(2). Counting from one keeps zero free for success.
    if (r->integer != 0) {
        const WorkflowNode& taken = nodes.at(static_cast<std::size_t>(r->integer) - 1);
        return fail(message_error(fmt::format("node '{}' already exists in workflow run {}", taken.node_name, taken.run_id)));
    }
    return {};
}

// A batch of one, so the namespace check and the taken name error are the same as for many nodes.
Status RedisWorkflowStorage::insert_node(const WorkflowNode& node) const { return insert_nodes({node}); }

// Children are ordinary nodes of the run; what marks them as children is their name, which
// list_fan_out_children matches by prefix.
Status RedisWorkflowStorage::insert_fan_out_children(const std::vector<WorkflowNode>& children) const {
    return insert_nodes(children);
}

// An empty optional stands for a node that does not exist and for a run outside the namespace
// alike. An error is kept for a failed call or a hash that cannot be parsed.
Result<std::optional<WorkflowNode>> RedisWorkflowStorage::get_node(const std::string& run_id,
                                                                   const std::string& node_name) const {
    auto foreign = ensure_run_in_namespace(run_id);
    if (!foreign) return fail(std::move(foreign).error());
    if (*foreign) return std::optional<WorkflowNode>();
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto reply = redis_wf::command(**c, {"HGETALL", node_key(run_id, node_name)});
    if (!reply) return fail(std::move(reply).error());
    auto fields = hash_reply_fields(*reply);
    if (!fields) return fail(std::move(fields).error());
    // HGETALL answers a missing key with an empty list rather than an error, so this is the test
    // for existence.
    if (fields->empty()) return std::optional<WorkflowNode>();
    auto node = parse_node_hash(*fields);
    if (!node) return fail(std::move(node).error());
    return std::optional<WorkflowNode>(std::move(*node));
}

// Reads the names from the run's set, then all the node hashes in one pipeline. Two hundred nodes
// take one round trip for the names and one for the hashes, not two hundred.
Result<std::vector<WorkflowNode>> RedisWorkflowStorage::list_nodes(const std::string& run_id) const {
    auto foreign = ensure_run_in_namespace(run_id);
    if (!foreign) return fail(std::move(foreign).error());
    if (*foreign) return std::vector<WorkflowNode>();
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto names = redis_wf::members(**c, {"SMEMBERS", run_nodes_key(run_id)});
    if (!names) return fail(std::move(names).error());
    if (names->empty()) return std::vector<WorkflowNode>();
    std::vector<redis::Argv> reads;
    reads.reserve(names->size());
    for (const std::string& name : *names) reads.push_back({"HGETALL", node_key(run_id, name)});
    auto replies = redis_wf::lift((*c)->pipeline(reads));
    if (!replies) return fail(std::move(replies).error());
    std::vector<WorkflowNode> out;
    out.reserve(replies->size());
    for (const redis::Reply& reply : *replies) {
        auto fields = hash_reply_fields(reply);
        if (!fields) return fail(std::move(fields).error());
        // The set and the hashes are read in separate steps, so a name may have no hash by now. It
        // is skipped, whereas a hash that fails to parse fails the whole listing.
        if (fields->empty()) continue;
        auto node = parse_node_hash(*fields);
        if (!node) return fail(std::move(node).error());
        out.push_back(std::move(*node));
    }
    // In the order the nodes were made, as the SQL stores list them (a set has no order of its own).
    std::sort(out.begin(), out.end(), [](const WorkflowNode& a, const WorkflowNode& b) { return a.id < b.id; });
    return out;
}

// Loads every node of the run and filters here, keeping the id order of list_nodes. The match is
// on plain text: the prefix "resize" keeps "resize_1" but also "resizer", and an empty prefix
// keeps all nodes.
Result<std::vector<WorkflowNode>> RedisWorkflowStorage::list_fan_out_children(const std::string& run_id,
                                                                              const std::string& prefix) const {
    auto nodes = list_nodes(run_id);
    if (!nodes) return nodes;
    std::erase_if(*nodes, [&](const WorkflowNode& n) { return !n.node_name.starts_with(prefix); });
    return nodes;
}

// The outcome is decided inside the script; this method reports whether it replied 1. False is a
// normal answer, also given for a run outside the namespace, and is not an error.
Result<bool> RedisWorkflowStorage::finalize_fan_out_parent(const std::string& run_id, const std::string& node_name,
                                                           bool succeeded, const std::optional<std::string>& error,
                                                           std::int64_t completed_at) const {
    auto foreign = ensure_run_in_namespace(run_id);
    if (!foreign) return fail(std::move(foreign).error());
    if (*foreign) return false;
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // The flag comes first because the error text is always sent, even on success, where the
    // default wording fills the place of a missing error.
    auto r = redis_wf::run_script(**c, "wf_finalize_fan_out", {node_key(run_id, node_name)},
                                  {succeeded ? "1" : "0", decimal_text(completed_at),
                                   error.value_or("fan-out child failed")});
    if (!r) return fail(std::move(r).error());
    return r->type == redis::Reply::Type::Integer && r->integer == 1;
}

// Flattens the pairs into field, value, field, value. Redis runs a script without interleaving
// other commands, so fields passed together, such as a status and its time, change together for
// any reader.
Status RedisWorkflowStorage::hset_if_exists(const std::string& run_id, const std::string& node_name,
                                            const Pairs& fields) const {
    redis::Argv args;
    for (const auto& [field, value] : fields) {
        args.push_back(field);
        args.push_back(value);
    }
    return update_node_script(run_id, node_name, "wf_hset_if_exists", args);
}

// The common path of the node setters: namespace check, script call, reply check. A script used
// here must take the node's hash as its one key and reply with the integer 1 on success.
Status RedisWorkflowStorage::update_node_script(const std::string& run_id, const std::string& node_name,
                                                std::string_view script, const redis::Argv& args) const {
    auto foreign = ensure_run_in_namespace(run_id);
    if (!foreign) return fail(std::move(foreign).error());
    // Same error as for a missing node, so the caller cannot tell that the run exists in another
    // namespace.
    if (*foreign) return fail(workflow_error::node_not_found(run_id, node_name));
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto r = redis_wf::run_script(**c, script, {node_key(run_id, node_name)}, args);
    if (!r) return fail(std::move(r).error());
    if (r->type != redis::Reply::Type::Integer || r->integer != 1)
        return fail(workflow_error::node_not_found(run_id, node_name));
    return {};
}

Status RedisWorkflowStorage::set_node_job_id(const std::string& run_id, const std::string& node_name,
                                             const std::string& job_id) const {
    return hset_if_exists(run_id, node_name, {{"job_id", job_id}});
}

// Writes the status alone and does not look at the old one; times and errors already stored stay
// as they are.
Status RedisWorkflowStorage::set_node_status(const std::string& run_id, const std::string& node_name,
                                             WorkflowNodeStatus status) const {
    return hset_if_exists(run_id, node_name, {{"status", std::string(status_text(status))}});
}

// Has a script of its own and sends only the start time, so the status change is left to that
// script.
Status RedisWorkflowStorage::set_node_running(const std::string& run_id, const std::string& node_name,
                                              std::int64_t started_at) const {
    return update_node_script(run_id, node_name, "wf_start_node", {decimal_text(started_at)});
}

// The status is literal text here and in the setters below. It goes into the same field that
// node_fields fills from status_text, so the two spellings must stay equal.
Status RedisWorkflowStorage::set_node_failed(const std::string& run_id, const std::string& node_name,
                                             const std::string& error) const {
    return hset_if_exists(run_id, node_name, {{"status", "failed"}, {"error", error}});
}

Status RedisWorkflowStorage::set_node_completed(const std::string& run_id, const std::string& node_name,
                                                std::int64_t completed_at,
                                                const std::optional<std::string>& result_hash) const {
    Pairs fields{{"status", "completed"}, {"completed_at", decimal_text(completed_at)}};
    // Without a hash no pair is sent, so a result_hash stored earlier is not cleared by this call.
    if (result_hash) fields.emplace_back("result_hash", *result_hash);
    return hset_if_exists(run_id, node_name, fields);
}

// The count and the running status go in one call, so no reader finds the node set running by this
// method without its number of children.
Status RedisWorkflowStorage::set_node_fan_out_count(const std::string& run_id, const std::string& node_name,
                                                    std::int32_t count) const {
    return hset_if_exists(run_id, node_name, {{"fan_out_count", decimal_text(count)}, {"status", "running"}});
}

// Uses the compensation fields only, which leaves the job id, result and times of the node's
// forward work in place.
Status RedisWorkflowStorage::set_node_compensating(const std::string& run_id, const std::string& node_name,
                                                   const std::string& compensation_job_id,
                                                   std::int64_t started_at) const {
    return hset_if_exists(run_id, node_name,
                          {{"status", "compensating"},
                           {"compensation_job_id", compensation_job_id},
                           {"compensation_started_at", decimal_text(started_at)}});
}

Status RedisWorkflowStorage::set_node_compensated(const std::string& run_id, const std::string& node_name,
                                                  std::int64_t completed_at) const {
    return hset_if_exists(run_id, node_name,
                          {{"status", "compensated"}, {"compensation_completed_at", decimal_text(completed_at)}});
}

// The message goes to compensation_error, not error, so the reason for an earlier failure of the
// node itself is kept.
Status RedisWorkflowStorage::set_node_compensation_failed(const std::string& run_id, const std::string& node_name,
                                                          const std::string& error, std::int64_t completed_at) const {
    return hset_if_exists(run_id, node_name,
                          {{"status", "compensation_failed"},
                           {"compensation_completed_at", decimal_text(completed_at)},
                           {"compensation_error", error}});
}

}  // namespace kestro::workflows
