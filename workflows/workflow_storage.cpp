/*
 * Gives the rest of the program one workflow store whatever database lies beneath it. for_storage
 * chooses the SQLite, Postgres or Redis form once, from the type of the job store, and from then
 * on each operation visits the variant and calls the method of the same name on the form held.
 * Arguments, results and errors pass through unchanged, so the rules on state changes live in the
 * forms. Since std::visit compiles its lambda for every alternative, a new operation must exist on
 * all three forms with the same return type.
 */
#include "workflows/workflow_storage.hpp"

#include <type_traits>

#include "core/storage/redis/redis_storage.hpp"

namespace kestro::workflows {

// The job store's variant holds pointer-like handles, hence the dereference before the type is
// compared. The lambda names its return type so that its branches agree, and `ns` can be moved in
// each of them because only one is compiled for a given store type.
WorkflowStorage WorkflowStorage::for_storage(const Storage& storage, std::optional<std::string> ns) {
    return std::visit(
        [&](const auto& store) -> WorkflowStorage {
            using Store = std::decay_t<decltype(*store)>;
            // The SQLite form takes the pool, while the other two take the store handle itself.
            // The last branch accepts whatever is neither Postgres nor SQLite, so a further job
            // store type would end up in the Redis form unless it gets a branch of its own.
            if constexpr (std::is_same_v<Store, postgres::PostgresStorage>)
                return WorkflowStorage(PgWorkflowStorage(store, std::move(ns)));
            else if constexpr (std::is_same_v<Store, sqlite::SqliteStorage>)
                return WorkflowStorage(SqliteWorkflowStorage(store->pool(), std::move(ns)));
            else
                return WorkflowStorage(RedisWorkflowStorage(store, std::move(ns)));
        },
        storage.backend());
}

// Passes on a failure of migrate() but drops the list of strings it returns on success.
Status WorkflowStorage::run_migrations() const {
    KESTRO_TRY(migrate());
    return {};
}

// There are three outcomes to tell apart: an error, success with an empty optional, and success
// with a run. Checking only for an error is not enough before reading the run.
Result<std::optional<WorkflowRun>> WorkflowStorage::get_run(const std::string& run_id) const {
    return std::visit([&](const auto& s) { return s.get_run(run_id); }, backend_);
}

// The limit and offset go to the form as given; this layer neither clamps nor checks them.
Result<std::vector<WorkflowRun>> WorkflowStorage::list_runs(const std::optional<std::string>& definition_name, std::optional<WorkflowRunState> state, std::int64_t limit, std::int64_t offset) const {
    return std::visit([&](const auto& s) { return s.list_runs(definition_name, state, limit, offset); }, backend_);
}

Result<std::vector<WorkflowRun>> WorkflowStorage::list_runs_after(const std::optional<std::string>& definition_name, std::optional<WorkflowRunState> state, std::int64_t limit, const std::optional<RunCursor>& cursor) const {
    return std::visit([&](const auto& s) { return s.list_runs_after(definition_name, state, limit, cursor); }, backend_);
}

Result<std::vector<WorkflowRun>> WorkflowStorage::list_child_runs(const std::string& parent_run_id) const {
    return std::visit([&](const auto& s) { return s.list_child_runs(parent_run_id); }, backend_);
}

Status WorkflowStorage::create_run(const WorkflowRun& run) const {
    return std::visit([&](const auto& s) { return s.create_run(run); }, backend_);
}

// The Status tells only whether the call failed, not whether it changed the run. Where several
// callers may end the same run, use finish_run, which reports who did.
Status WorkflowStorage::update_run_state(const std::string& run_id, WorkflowRunState state, const std::optional<std::string>& error) const {
    return std::visit([&](const auto& s) { return s.update_run_state(run_id, state, error); }, backend_);
}

// A separate write from update_run_state, so a reader between the two calls can see the new state
// without its completion time.
Status WorkflowStorage::set_run_completed_at(const std::string& run_id, std::int64_t completed_at) const {
    return std::visit([&](const auto& s) { return s.set_run_completed_at(run_id, completed_at); }, backend_);
}

// A result of false is not an error: it means this call wrote nothing. If two calls race with
// completion times 1000 and 1005 and the first wins, it gets true, the second gets false, and 1000
// stays.
Result<bool> WorkflowStorage::finish_run(const std::string& run_id, WorkflowRunState state,
                                         const std::optional<std::string>& error, std::int64_t completed_at) const {
    return std::visit([&](const auto& s) { return s.finish_run(run_id, state, error, completed_at); }, backend_);
}

Result<bool> WorkflowStorage::ensure_run_in_namespace(const std::string& run_id) const {
    return std::visit([&](const auto& s) { return s.ensure_run_in_namespace(run_id); }, backend_);
}

Result<std::optional<WorkflowDefinition>> WorkflowStorage::find_definition(const std::string& name, std::optional<std::int32_t> version) const {
    return std::visit([&](const auto& s) { return s.find_definition(name, version); }, backend_);
}

Result<std::optional<WorkflowDefinition>> WorkflowStorage::get_definition(const std::string& id) const {
    return std::visit([&](const auto& s) { return s.get_definition(id); }, backend_);
}

Status WorkflowStorage::insert_definition(const WorkflowDefinition& definition) const {
    return std::visit([&](const auto& s) { return s.insert_definition(definition); }, backend_);
}

Result<std::optional<WorkflowNode>> WorkflowStorage::get_node(const std::string& run_id, const std::string& node_name) const {
    return std::visit([&](const auto& s) { return s.get_node(run_id, node_name); }, backend_);
}

Result<std::vector<WorkflowNode>> WorkflowStorage::list_nodes(const std::string& run_id) const {
    return std::visit([&](const auto& s) { return s.list_nodes(run_id); }, backend_);
}

Result<std::vector<WorkflowNode>> WorkflowStorage::list_fan_out_children(const std::string& run_id, const std::string& prefix) const {
    return std::visit([&](const auto& s) { return s.list_fan_out_children(run_id, prefix); }, backend_);
}

Status WorkflowStorage::insert_node(const WorkflowNode& node) const {
    return std::visit([&](const auto& s) { return s.insert_node(node); }, backend_);
}

// The whole batch goes to the form in one call, and an empty vector is forwarded too.
Status WorkflowStorage::insert_fan_out_children(const std::vector<WorkflowNode>& children) const {
    return std::visit([&](const auto& s) { return s.insert_fan_out_children(children); }, backend_);
}

// Nothing here ties `succeeded` to `error`: both are forwarded as given, so the caller must keep
// them consistent.
Result<bool> WorkflowStorage::finalize_fan_out_parent(const std::string& run_id, const std::string& node_name, bool succeeded, const std::optional<std::string>& error, std::int64_t completed_at) const {
    return std::visit([&](const auto& s) { return s.finalize_fan_out_parent(run_id, node_name, succeeded, error, completed_at); }, backend_);
}

// A node is addressed by run and name together, because two runs of one definition both have a
// node called, say, "build". The three arguments share a type, so swapping them still compiles.
Status WorkflowStorage::set_node_job_id(const std::string& run_id, const std::string& node_name, const std::string& job_id) const {
    return std::visit([&](const auto& s) { return s.set_node_job_id(run_id, node_name, job_id); }, backend_);
}

Status WorkflowStorage::set_node_status(const std::string& run_id, const std::string& node_name, WorkflowNodeStatus status) const {
    return std::visit([&](const auto& s) { return s.set_node_status(run_id, node_name, status); }, backend_);
}

Status WorkflowStorage::set_node_running(const std::string& run_id, const std::string& node_name, std::int64_t started_at) const {
    return std::visit([&](const auto& s) { return s.set_node_running(run_id, node_name, started_at); }, backend_);
}

// Unlike set_node_completed, this takes no completion time, so the caller cannot supply one here.
Status WorkflowStorage::set_node_failed(const std::string& run_id, const std::string& node_name, const std::string& error) const {
    return std::visit([&](const auto& s) { return s.set_node_failed(run_id, node_name, error); }, backend_);
}

Status WorkflowStorage::set_node_completed(const std::string& run_id, const std::string& node_name, std::int64_t completed_at, const std::optional<std::string>& result_hash) const {
    return std::visit([&](const auto& s) { return s.set_node_completed(run_id, node_name, completed_at, result_hash); }, backend_);
}

Status WorkflowStorage::set_node_fan_out_count(const std::string& run_id, const std::string& node_name, std::int32_t count) const {
    return std::visit([&](const auto& s) { return s.set_node_fan_out_count(run_id, node_name, count); }, backend_);
}

// In the SQL tables compensation has its own job id, times and error columns, so the job id and
// times of the node's original work have separate places.
Status WorkflowStorage::set_node_compensating(const std::string& run_id, const std::string& node_name, const std::string& compensation_job_id, std::int64_t started_at) const {
    return std::visit([&](const auto& s) { return s.set_node_compensating(run_id, node_name, compensation_job_id, started_at); }, backend_);
}

Status WorkflowStorage::set_node_compensated(const std::string& run_id, const std::string& node_name, std::int64_t completed_at) const {
    return std::visit([&](const auto& s) { return s.set_node_compensated(run_id, node_name, completed_at); }, backend_);
}

Status WorkflowStorage::set_node_compensation_failed(const std::string& run_id, const std::string& node_name, const std::string& error, std::int64_t completed_at) const {
    return std::visit([&](const auto& s) { return s.set_node_compensation_failed(run_id, node_name, error, completed_at); }, backend_);
}

// The Redis form needs this method as well, although the migration list is SQL, because the visit
// is compiled for every form.
Result<std::vector<std::string>> WorkflowStorage::migrate() const {
    return std::visit([&](const auto& s) { return s.migrate(); }, backend_);
}

}  // namespace kestro::workflows
