// The Redis workflow store: reaching the server, the namespace rule, runs and definitions.
#include <algorithm>

#include <fmt/format.h>

#include "workflows/redis_workflow_storage.hpp"
#include "workflows/redis_workflow_support.hpp"

namespace kestro::workflows {

using redis_wf::command;
using redis_wf::members;

// Borrows a connection through jobs_, and puts a prefix on the message so that a failed connection
// can be told from a failed command. The result wraps a lease and the lease wraps the connection,
// which is why callers write **c.
Result<redis::Client::Lease> RedisWorkflowStorage::connect() const {
    auto lease = jobs_->connect();
    if (!lease) return fail(message_error("redis conn: " + lease.error().message()));
    return lease;
}

// Returns true when the run is outside the namespace. With namespace "a", a stored "a" gives
// false, while "b" or no stored value gives true, so a run that does not exist counts as outside
// too. Without a namespace the answer is false and the server is not asked, so callers can't take
// false as proof that the run exists.
Result<bool> RedisWorkflowStorage::ensure_run_in_namespace(const std::string& run_id) const {
    if (!namespace_) return false;
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto stored = command(**c, {"HGET", run_key(run_id), "namespace"});
    if (!stored) return fail(std::move(stored).error());
    auto text = optional_value_text(&*stored);
    if (!text) return fail(std::move(text).error());
    return !*text || **text != *namespace_;
}

// One HGETALL serves both the namespace check and the data, so the two can't disagree. It works on
// the caller's connection, which lets a listing read many runs over one lease.
Result<std::optional<WorkflowRun>> RedisWorkflowStorage::read_run(redis::Connection& c, const std::string& run_id) const {
    auto reply = command(c, {"HGETALL", run_key(run_id)});
    if (!reply) return fail(std::move(reply).error());
    auto fields = hash_reply_fields(*reply);
    if (!fields) return fail(std::move(fields).error());
    if (fields->empty()) return std::optional<WorkflowRun>();
    // A store without a namespace skips this and returns runs of every namespace.
    if (namespace_) {
        auto ns = fields->find("namespace");
        if (ns == fields->end() || ns->second.is_nil()) return std::optional<WorkflowRun>();
        auto text = value_text(ns->second);
        if (!text) return fail(std::move(text).error());
        if (*text != *namespace_) return std::optional<WorkflowRun>();
    }
    auto run = parse_run_hash(*fields);
    if (!run) return fail(std::move(run).error());
    return std::optional<WorkflowRun>(std::move(*run));
}

Result<std::optional<WorkflowRun>> RedisWorkflowStorage::get_run(const std::string& run_id) const {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    return read_run(**c, run_id);
}

// Picks the sorted set to list from. A definition name wins over a state, so when both are given
// the set also holds runs in other states, and read_listed has to filter them out. An empty
// optional means that no definition has this name, which callers turn into an empty list.
Result<std::optional<std::string>> RedisWorkflowStorage::listing_index(
    redis::Connection& c, const std::optional<std::string>& definition_name,
    std::optional<WorkflowRunState> state) const {
    if (definition_name) {
        // The runs of the newest version of the name only.
        auto newest = members(c, {"ZREVRANGE", def_by_name_key(*definition_name), "0", "0"});
        if (!newest) return fail(std::move(newest).error());
        if (newest->empty()) return std::optional<std::string>();
        return std::optional<std::string>(runs_by_def_key(newest->front()));
    }
    if (state) return std::optional<std::string>(runs_by_state_key(state_text(*state)));
    return std::optional<std::string>(runs_all_key());
}

// Reads the runs one by one and keeps the order of the ids. The result can be shorter than the
// ids, because runs that are gone, outside the namespace or in another state are dropped.
Result<std::vector<WorkflowRun>> RedisWorkflowStorage::read_listed(redis::Connection& c,
                                                                   const std::vector<std::string>& ids,
                                                                   std::optional<WorkflowRunState> state) const {
    std::vector<WorkflowRun> out;
    for (const std::string& id : ids) {
        auto run = read_run(c, id);
        if (!run) return fail(std::move(run).error());
        // A state index can hold a run whose state has moved on; the hash decides.
        if (!*run || (state && (*run)->state != *state)) continue;
        out.push_back(std::move(**run));
    }
    return out;
}

// Pages by offset and limit, with the highest score first; create_run uses the creation time as
// the score, so that is newest first.
Result<std::vector<WorkflowRun>> RedisWorkflowStorage::list_runs(const std::optional<std::string>& definition_name,
                                                                 std::optional<WorkflowRunState> state,
                                                                 std::int64_t limit, std::int64_t offset) const {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto index = listing_index(**c, definition_name, state);
    if (!index) return fail(std::move(index).error());
    if (!*index) return std::vector<WorkflowRun>();
    // Without a namespace the server pages; with one every run must be read to know which count.
    const bool server_pages = !namespace_;
    // Both bounds of ZREVRANGE are inclusive, hence the minus one: offset 20 and limit 10 ask for
    // ranks 20 to 29. With a namespace, 0 to -1 takes the whole index.
    auto ids = members(**c, {"ZREVRANGE", **index, server_pages ? decimal_text(offset) : "0",
                             server_pages ? decimal_text(offset + limit - 1) : "-1"});
    if (!ids) return fail(std::move(ids).error());
    auto runs = read_listed(**c, *ids, state);
    // Leaves early on an error, or when the server has already cut the page; applying the offset
    // again would skip runs twice.
    if (!runs || server_pages) return runs;
    std::vector<WorkflowRun> page;
    // Counts only the runs that passed the filter. With five of them, offset 2 and limit 2 give
    // the third and fourth; an offset past the end gives an empty page.
    for (std::size_t i = static_cast<std::size_t>(offset); i < runs->size() && page.size() < static_cast<std::size_t>(limit); ++i)
        page.push_back(std::move((*runs)[i]));
    return page;
}

// Pages by the creation time and id of the last run seen rather than by a count, so runs added at
// the top between two calls do not shift the next page. The price is that the whole index is read
// on each call.
Result<std::vector<WorkflowRun>> RedisWorkflowStorage::list_runs_after(
    const std::optional<std::string>& definition_name, std::optional<WorkflowRunState> state, std::int64_t limit,
    const std::optional<RunCursor>& cursor) const {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto index = listing_index(**c, definition_name, state);
    if (!index) return fail(std::move(index).error());
    if (!*index) return std::vector<WorkflowRun>();
    auto ids = members(**c, {"ZREVRANGE", **index, "0", "-1"});
    if (!ids) return fail(std::move(ids).error());
    auto runs = read_listed(**c, *ids, state);
    if (!runs) return runs;
    // Runs made at the same time are ordered by id, highest first. Without this tie-break their
    // order would be open and the cursor could skip or repeat one.
    auto newer = [](const WorkflowRun& a, const WorkflowRun& b) {
        return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
    };
    std::sort(runs->begin(), runs->end(), newer);
    std::vector<WorkflowRun> page;
    for (WorkflowRun& run : *runs) {
        if (page.size() >= static_cast<std::size_t>(limit)) break;
        // Keeps only runs strictly after the cursor in the order of newer. For the cursor (100,
        // "m"), the runs (100, "k") and (99, "z") pass, while (100, "m") and (100, "p") do not. A
        // change to newer must be made here as well.
        if (cursor && !(run.created_at < cursor->first || (run.created_at == cursor->first && run.id < cursor->second)))
            continue;
        page.push_back(std::move(run));
    }
    return page;
}

// The children are kept in a plain set, so the result has no defined order. No state filter
// applies, but children outside the namespace are dropped by read_run.
Result<std::vector<WorkflowRun>> RedisWorkflowStorage::list_child_runs(const std::string& parent_run_id) const {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto ids = members(**c, {"SMEMBERS", children_key(parent_run_id)});
    if (!ids) return fail(std::move(ids).error());
    return read_listed(**c, *ids, std::nullopt);
}

// Does its checks first, then queues every write and sends them as one transaction, so the hash
// and its index entries appear together.
Status RedisWorkflowStorage::create_run(const WorkflowRun& run) const {
    // In a store with a namespace this also refuses a parent that does not exist. Without one, the
    // parent is not looked up at all.
    if (run.parent_run_id) {
        auto foreign = ensure_run_in_namespace(*run.parent_run_id);
        if (!foreign) return fail(std::move(foreign).error());
        if (*foreign) return fail(message_error("parent workflow run not found: " + *run.parent_run_id));
    }
    if (namespace_) {
        auto foreign = ensure_run_in_namespace(run.id);
        if (!foreign) return fail(std::move(foreign).error());
        if (*foreign) {
            // Outside the namespace can mean a free id or one held by another namespace, and
            // EXISTS tells them apart. Only the second is refused, since writing would change
            // another namespace's run.
            auto c = connect();
            if (!c) return fail(std::move(c).error());
            auto exists = command(**c, {"EXISTS", run_key(run.id)});
            if (!exists) return fail(std::move(exists).error());
            if (exists->integer != 0) return fail(message_error("workflow run id already taken: " + run.id));
        }
    }
    const std::string key = run_key(run.id);
    const std::string created = decimal_text(run.created_at);
    std::vector<redis::Argv> cmds;
    // Only queues the command; nothing reaches the server before the transaction at the end.
    auto hset = [&](std::string field, std::string value) { cmds.push_back({"HSET", key, std::move(field), std::move(value)}); };
    hset("id", run.id);
    hset("definition_id", run.definition_id);
    if (run.params) hset("params", *run.params);
    hset("state", std::string(state_text(run.state)));
    if (run.started_at) hset("started_at", decimal_text(*run.started_at));
    if (run.completed_at) hset("completed_at", decimal_text(*run.completed_at));
    if (run.error) hset("error", *run.error);
    if (run.parent_run_id) {
        hset("parent_run_id", *run.parent_run_id);
        // Queued with the run's own fields, so list_child_runs cannot meet the new id before its
        // hash is there.
        cmds.push_back({"SADD", children_key(*run.parent_run_id), run.id});
    }
    if (run.parent_node_name) hset("parent_node_name", *run.parent_node_name);
    // This field is what ensure_run_in_namespace and read_run compare. A run stored without it is
    // invisible to every store that has a namespace.
    if (namespace_) hset("namespace", *namespace_);
    hset("created_at", created);
    // The three indexes share the creation time as score, so each lists newest first. They are the
    // sets that listing_index chooses from, and a run missing from one would be missing from that
    // listing.
    cmds.push_back({"ZADD", runs_all_key(), created, run.id});
    cmds.push_back({"ZADD", runs_by_state_key(state_text(run.state)), created, run.id});
    cmds.push_back({"ZADD", runs_by_def_key(run.definition_id), created, run.id});
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    return redis_wf::transaction(**c, cmds);
}

// A run outside the namespace is left alone and reported as success, unlike the node setters,
// which return an error in that case.
Status RedisWorkflowStorage::update_run_state(const std::string& run_id, WorkflowRunState state,
                                              const std::optional<std::string>& error) const {
    auto foreign = ensure_run_in_namespace(run_id);
    if (!foreign) return fail(std::move(foreign).error());
    if (*foreign) return {};
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string text(state_text(state));
    // The old state is not read here, so the script gets the index key with an empty state name
    // instead of the old index's key. The "1" or "0" tells an empty error text from none: both
    // send an empty string last, but only the first sends "1".
    auto r = redis_wf::run_script(**c, "wf_update_run_state", {run_key(run_id), runs_by_state_key(text)},
                                  {run_id, text, runs_by_state_key(""), error ? "1" : "0", error.value_or("")});
    if (!r) return fail(std::move(r).error());
    return {};
}

// Sets the time alone; the state and the state index are not touched. finish_run is the method
// that takes state, error and time in one call.
Status RedisWorkflowStorage::set_run_completed_at(const std::string& run_id, std::int64_t completed_at) const {
    auto foreign = ensure_run_in_namespace(run_id);
    if (!foreign) return fail(std::move(foreign).error());
    if (*foreign) return {};
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    // Guarded: a run id without a hash must not leave a hash holding completed_at alone.
    auto r = redis_wf::run_script(**c, "wf_hset_if_exists", {run_key(run_id)}, {"completed_at", decimal_text(completed_at)});
    // Only a failed call is an error. The script's reply is not looked at, so a run without a hash
    // also ends in success.
    if (!r) return fail(std::move(r).error());
    return {};
}

// Hands the new state, the error and the completion time to one script, and returns true only if
// it replies 1. A run outside the namespace gives false.
Result<bool> RedisWorkflowStorage::finish_run(const std::string& run_id, WorkflowRunState state,
                                              const std::optional<std::string>& error, std::int64_t completed_at) const {
    auto foreign = ensure_run_in_namespace(run_id);
    if (!foreign) return fail(std::move(foreign).error());
    if (*foreign) return false;
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string text(state_text(state));
    redis::Argv args{run_id, text, runs_by_state_key(""), error ? "1" : "0", error.value_or(""),
                     decimal_text(completed_at)};
    // The finished states come last because their number is not fixed; the six arguments before
    // them keep their places.
    for (const std::string& finished : finished_state_texts()) args.push_back(finished);
    auto r = redis_wf::run_script(**c, "wf_finish_run", {run_key(run_id), runs_by_state_key(text)}, args);
    if (!r) return fail(std::move(r).error());
    // A reply that is not an integer becomes an error here, so false is left to mean that the
    // script ran and did not answer 1.
    auto written = redis_wf::lift(redis::reply_integer(*r));
    if (!written) return fail(std::move(written).error());
    return *written == 1;
}

// Finds the id in the index of the name, then loads the definition by that id. Without a version
// it takes the entry with the highest score.
Result<std::optional<WorkflowDefinition>> RedisWorkflowStorage::find_definition(const std::string& name,
                                                                                std::optional<std::int32_t> version) const {
    std::vector<std::string> ids;
    {
        // The lease lives only in this block. get_definition takes its own, and ending this one
        // first means the call never holds two at once.
        auto c = connect();
        if (!c) return fail(std::move(c).error());
        const std::string key = def_by_name_key(name);
        // The version serves as the score, so a range with equal ends finds just that one: version
        // 3 asks for 3.0 to 3.0.
        auto found = version ? members(**c, {"ZRANGEBYSCORE", key, fmt::format("{}.0", *version), fmt::format("{}.0", *version)})
                             : members(**c, {"ZREVRANGE", key, "0", "0"});
        if (!found) return fail(std::move(found).error());
        ids = std::move(*found);
    }
    if (ids.empty()) return std::optional<WorkflowDefinition>();
    return get_definition(ids.front());
}

// Definitions have no namespace check, so stores with different namespaces see the same ones. An
// unknown id gives an empty optional, but a hash that lacks a field read below is an error.
Result<std::optional<WorkflowDefinition>> RedisWorkflowStorage::get_definition(const std::string& id) const {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    auto reply = command(**c, {"HGETALL", def_key(id)});
    if (!reply) return fail(std::move(reply).error());
    auto fields = hash_reply_fields(*reply);
    if (!fields) return fail(std::move(fields).error());
    if (fields->empty()) return std::optional<WorkflowDefinition>();
    WorkflowDefinition d;
    // Joins two failures into one result: the field is absent, or its value cannot be read as
    // text.
    auto text_of = [&](std::string_view name) -> Result<std::string> {
        auto value = required_field(*fields, name);
        if (!value) return fail(std::move(value).error());
        return value_text(**value);
    };
    auto got_id = text_of("id");
    if (!got_id) return fail(std::move(got_id).error());
    d.id = std::move(*got_id);
    auto got_name = text_of("name");
    if (!got_name) return fail(std::move(got_name).error());
    d.name = std::move(*got_name);
    auto version = text_of("version");
    if (!version) return fail(std::move(version).error());
    auto v = parse_i32_field(*version);
    if (!v) return fail(std::move(v).error());
    d.version = *v;
    auto dag = required_field(*fields, "dag_data");
    if (!dag) return fail(std::move(dag).error());
    // Read as bytes, not text, since insert_definition stores the raw bytes of dag_data and they
    // need not form valid text.
    auto dag_bytes = value_bytes(**dag);
    if (!dag_bytes) return fail(std::move(dag_bytes).error());
    d.dag_data = std::move(*dag_bytes);
    auto metadata = text_of("step_metadata");
    if (!metadata) return fail(std::move(metadata).error());
    auto created = text_of("created_at");
    if (!created) return fail(std::move(created).error());
    auto created_at = parse_i64_field(*created);
    if (!created_at) return fail(std::move(created_at).error());
    d.created_at = *created_at;
    auto map = read_step_metadata_map(*metadata);
    // The parser reports its error as plain text, so it is wrapped here with the name of the field
    // that failed.
    if (!map) return fail(QueueError::Serialization{"invalid workflow_definitions.step_metadata: " + map.error()});
    d.step_metadata = std::move(*map);
    return std::optional<WorkflowDefinition>(std::move(d));
}

// One script gets both the definition's hash and the index of its name, so find_definition does
// not see one written without the other.
Status RedisWorkflowStorage::insert_definition(const WorkflowDefinition& d) const {
    auto c = connect();
    if (!c) return fail(std::move(c).error());
    const std::string version = std::to_string(d.version);
    // The version is sent twice: first on its own, ahead of the pairs, then as a field of the
    // hash. The remaining arguments are field and value pairs, with the field names that
    // get_definition reads back.
    auto r = redis_wf::run_script(
        **c, "wf_insert_definition", {def_key(d.id), def_by_name_key(d.name)},
        {version, "id", d.id, "name", d.name, "version", version, "dag_data",
         std::string(d.dag_data.begin(), d.dag_data.end()), "step_metadata", serialize_step_metadata_map(d.step_metadata),
         "created_at", decimal_text(d.created_at)});
    if (!r) return fail(std::move(r).error());
    // A reply other than 1 is reported as a name and version already in use.
    if (r->integer != 1) return fail(workflow_error::definition_already_exists(d.name, d.version));
    return {};
}

}  // namespace kestro::workflows
