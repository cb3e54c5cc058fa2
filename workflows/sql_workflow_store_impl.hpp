/*
 * Turns each store operation into SQL text with bound values, and reply rows back into run, node
 * and definition records. Reads pass from the public methods through query_runs, query_nodes or
 * query_definition to query(), and single-statement changes mostly go to execute(); statement()
 * puts the text into the dialect's placeholder form on the way. The column lists, the positional
 * readers and the bind lists depend on one another and must keep the same order. Run statements
 * carry the namespace filter in their own text, node operations first ask ensure_run_in_namespace
 * about the run, and definitions are not filtered by namespace at all.
 */
#pragma once
// Definitions of SqlWorkflowStore; included by each dialect's form, which instantiates it once.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "core/storage/sql/builder/row_reader.hpp"
#include "workflows/sql_workflow_store.hpp"

namespace kestro::workflows {

namespace sql_text {

// The order is a contract: read_run takes the values by position and create_run binds them in this
// order, with the namespace added last. A new column therefore means changing the aliased list,
// the width, the reader, the bind list and the placeholder count together.
inline constexpr std::string_view kRunColumns =
    "id, definition_id, params, state, started_at, completed_at, error, parent_run_id, parent_node_name, created_at";
// The same columns in the same order for the join with workflow_definitions, which has its own id
// and created_at; without the qualifier those names would be ambiguous there.
inline constexpr std::string_view kRunColumnsAliased =
    "r.id, r.definition_id, r.params, r.state, r.started_at, r.completed_at, r.error, r.parent_run_id, "
    "r.parent_node_name, r.created_at";
// Must equal the number of names in both run lists. The namespace is filtered on but not selected,
// so it is not counted.
inline constexpr std::size_t kRunWidth = 10;
// read_definition and the bind list of insert_definition follow this order.
inline constexpr std::string_view kDefinitionColumns = "id, name, version, dag_data, step_metadata, created_at";
inline constexpr std::size_t kDefinitionWidth = 6;
// Serves both SELECT and INSERT, so read_node, node_binds and the placeholders in node_insert_sql
// all depend on this order.
inline constexpr std::string_view kNodeColumns =
    "id, run_id, node_name, job_id, status, result_hash, fan_out_count, started_at, completed_at, error, "
    "compensation_job_id, compensation_started_at, compensation_completed_at, compensation_error";
inline constexpr std::size_t kNodeWidth = 14;
// A run's nodes in the order they were made (their ids are time-ordered): submission makes them in
// dependency order and a fan-out makes its children after their parent, so a reader that goes through
// the list meets a step's prerequisites before the step.
inline constexpr std::string_view kNodeOrder = "ORDER BY id";
// Takes the namespace twice. With a null bind the first half is true and every row passes; with
// "a" only rows whose namespace is "a" pass, and a row with a null namespace is left out because
// comparing null with "a" is not true. The cast gives PostgreSQL a type for the first parameter,
// which it could not infer from IS NULL alone once each placeholder has its own number.
inline constexpr std::string_view kPlainFilter = "(CAST(? AS TEXT) IS NULL OR namespace = ?)";
inline constexpr std::string_view kAliasedFilter = "(CAST(? AS TEXT) IS NULL OR r.namespace = ?)";

inline sql::Bind text(std::string v) { return {sql::BindType::Text, std::move(v)}; }
// An absent value is still bound with its type, as a typed null, so the number and types of the
// binds do not depend on which fields are set.
inline sql::Bind opt_text(const std::optional<std::string>& v) {
    return v ? sql::Bind{sql::BindType::Text, *v} : sql::Bind{sql::BindType::Text, std::nullopt};
}
inline sql::Bind i64(std::int64_t v) { return {sql::BindType::Int8, v}; }
inline sql::Bind opt_i64(std::optional<std::int64_t> v) {
    return v ? sql::Bind{sql::BindType::Int8, *v} : sql::Bind{sql::BindType::Int8, std::nullopt};
}
inline sql::Bind i32(std::int32_t v) { return {sql::BindType::Int4, v}; }
inline sql::Bind opt_i32(std::optional<std::int32_t> v) {
    return v ? sql::Bind{sql::BindType::Int4, *v} : sql::Bind{sql::BindType::Int4, std::nullopt};
}

// The row must come from a SELECT of kRunColumns or its aliased twin, since each call on the
// reader takes the next column. Swapping two lines here would put values into the wrong fields.
inline Result<WorkflowRun> read_run(const sql::Row& row) {
    sql::RowReader r(row, kRunWidth);
    WorkflowRun run;
    run.id = r.text();
    run.definition_id = r.text();
    run.params = r.opt_text();
    run.state = stored_run_state(r.text());
    run.started_at = r.opt_i64();
    run.completed_at = r.opt_i64();
    run.error = r.opt_text();
    run.parent_run_id = r.opt_text();
    run.parent_node_name = r.opt_text();
    run.created_at = r.i64();
    // The reader hands out plain values and reports a failed read only through its status, so this
    // check has to come before the record is returned.
    KESTRO_TRY(r.status());
    return run;
}

// Works like read_run, over kNodeColumns: one call on the reader for each column, in list order,
// and one status check at the end.
inline Result<WorkflowNode> read_node(const sql::Row& row) {
    sql::RowReader r(row, kNodeWidth);
    WorkflowNode node;
    node.id = r.text();
    node.run_id = r.text();
    node.node_name = r.text();
    node.job_id = r.opt_text();
    node.status = stored_node_status(r.text());
    node.result_hash = r.opt_text();
    node.fan_out_count = r.opt_i32();
    node.started_at = r.opt_i64();
    node.completed_at = r.opt_i64();
    node.error = r.opt_text();
    node.compensation_job_id = r.opt_text();
    node.compensation_started_at = r.opt_i64();
    node.compensation_completed_at = r.opt_i64();
    node.compensation_error = r.opt_text();
    KESTRO_TRY(r.status());
    return node;
}

inline Result<WorkflowDefinition> read_definition(const sql::Row& row) {
    sql::RowReader r(row, kDefinitionWidth);
    WorkflowDefinition d;
    d.id = r.text();
    d.name = r.text();
    d.version = r.i32();
    d.dag_data = r.blob();
    // Kept as text until the status check, because created_at still has to be read in its turn; a
    // row that could not be read is then reported as such and not as bad metadata.
    const std::string metadata = r.text();
    d.created_at = r.i64();
    KESTRO_TRY(r.status());
    auto map = read_step_metadata_map(metadata);
    if (!map) return fail(QueueError::Serialization{"failed to deserialize step_metadata: " + map.error()});
    d.step_metadata = std::move(*map);
    return d;
}

// Gives one value for each name in kNodeColumns, in that order. There is no namespace among them:
// a node belongs to a namespace only through its run, which is why the node operations check the
// run first.
inline std::vector<sql::Bind> node_binds(const WorkflowNode& n) {
    return {text(n.id), text(n.run_id), text(n.node_name), opt_text(n.job_id), text(std::string(status_text(n.status))),
            opt_text(n.result_hash), opt_i32(n.fan_out_count), opt_i64(n.started_at), opt_i64(n.completed_at),
            opt_text(n.error), opt_text(n.compensation_job_id), opt_i64(n.compensation_started_at),
            opt_i64(n.compensation_completed_at), opt_text(n.compensation_error)};
}

// The fourteen placeholders are written out by hand and must match both kNodeColumns and the list
// from node_binds.
inline std::string node_insert_sql() {
    return fmt::format("INSERT INTO workflow_nodes ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kNodeColumns);
}

}  // namespace sql_text

// The last step before a connection sees any text. For PostgreSQL "id = ? AND (CAST(? AS TEXT) IS
// NULL OR namespace = ?)" becomes $1, $2 and $3, so a value used twice must also be bound twice.
// The rewrite does not look at quotes, so a literal question mark in a statement text would be
// numbered as a placeholder too.
template <class Access>
sql::Statement SqlWorkflowStore<Access>::statement(std::string text, std::vector<sql::Bind> binds) const {
    if constexpr (Access::dialect == sql::Dialect::Postgres) text = rewrite_placeholders_pg(text);
    return sql::Statement{std::move(text), std::move(binds), false};
}

// The lease ends with this call, so the connection is held for one statement only. Two calls in a
// row may use different connections; work that needs a shared transaction has to hold its own
// lease, as insert_fan_out_children does.
template <class Access>
Result<std::vector<sql::Row>> SqlWorkflowStore<Access>::query(std::string text, std::vector<sql::Bind> binds) const {
    auto lease = access_.checkout();
    if (!lease) return fail(std::move(lease).error());
    return (**lease).query(statement(std::move(text), std::move(binds)));
}

// Returns the count of rows the statement affected. update_node, finish_run and
// finalize_fan_out_parent base their answers on it.
template <class Access>
Result<std::int64_t> SqlWorkflowStore<Access>::execute(std::string text, std::vector<sql::Bind> binds) const {
    auto lease = access_.checkout();
    if (!lease) return fail(std::move(lease).error());
    return (**lease).execute(statement(std::move(text), std::move(binds)));
}

// A store without a namespace yields a typed null here, and that is what switches the namespace
// filters off. Each filter needs this bind twice.
template <class Access>
sql::Bind SqlWorkflowStore<Access>::ns_bind() const {
    return sql_text::opt_text(namespace_);
}

// The text must select the run columns in list order. One row that cannot be read fails the whole
// call, so a caller gets either the full list or an error, not a shortened list.
template <class Access>
Result<std::vector<WorkflowRun>> SqlWorkflowStore<Access>::query_runs(std::string text,
                                                                       std::vector<sql::Bind> binds) const {
    auto rows = query(std::move(text), std::move(binds));
    if (!rows) return fail(std::move(rows).error());
    std::vector<WorkflowRun> runs;
    runs.reserve(rows->size());
    for (const sql::Row& row : *rows) {
        auto run = sql_text::read_run(row);
        if (!run) return fail(std::move(run).error());
        runs.push_back(std::move(*run));
    }
    return runs;
}

// The counterpart of query_runs for kNodeColumns, with the same rule that one unreadable row fails
// the call.
template <class Access>
Result<std::vector<WorkflowNode>> SqlWorkflowStore<Access>::query_nodes(std::string text,
                                                                         std::vector<sql::Bind> binds) const {
    auto rows = query(std::move(text), std::move(binds));
    if (!rows) return fail(std::move(rows).error());
    std::vector<WorkflowNode> nodes;
    nodes.reserve(rows->size());
    for (const sql::Row& row : *rows) {
        auto node = sql_text::read_node(row);
        if (!node) return fail(std::move(node).error());
        nodes.push_back(std::move(*node));
    }
    return nodes;
}

// Finding no row is a success with an empty optional, distinct from an error. Only the first row
// is read, so a statement that can match several must put the wanted one first, as find_definition
// does.
template <class Access>
Result<std::optional<WorkflowDefinition>> SqlWorkflowStore<Access>::query_definition(
    std::string text, std::vector<sql::Bind> binds) const {
    auto rows = query(std::move(text), std::move(binds));
    if (!rows) return fail(std::move(rows).error());
    if (rows->empty()) return std::optional<WorkflowDefinition>();
    auto definition = sql_text::read_definition(rows->front());
    if (!definition) return fail(std::move(definition).error());
    return std::optional<WorkflowDefinition>(std::move(*definition));
}

// ---- access and migrations ----

template <class Access>
Result<bool> SqlWorkflowStore<Access>::ensure_run_in_namespace(const std::string& run_id) const {
    // The answer is true when the run is not visible in this namespace, which is why callers name
    // it `foreign`. Without a namespace it is false with no query made, even for a run id that
    // does not exist, so callers still have to handle a missing row themselves.
    if (!namespace_) return false;
    auto rows = query("SELECT COUNT(*) AS n FROM workflow_runs WHERE id = ? AND namespace = ?",
                      {sql_text::text(run_id), sql_text::text(*namespace_)});
    if (!rows) return fail(std::move(rows).error());
    if (rows->empty()) return true;
    sql::RowReader r(rows->front(), 1);
    const std::int64_t n = r.i64();
    KESTRO_TRY(r.status());
    // A count of 0 covers an unknown run, a run of another namespace and a run stored with a null
    // namespace alike; callers cannot tell these apart.
    return n == 0;
}

template <class Access>
Result<std::vector<std::string>> SqlWorkflowStore<Access>::migrate() const {
    return access_.migrate();
}

// ---- runs ----

template <class Access>
Result<std::optional<WorkflowRun>> SqlWorkflowStore<Access>::get_run(const std::string& run_id) const {
    // The filter sits in the statement, so one query is enough and a run of another namespace
    // looks the same as a missing one. The binds follow the placeholders: the id, then the
    // namespace twice.
    auto runs = query_runs(fmt::format("SELECT {} FROM workflow_runs WHERE id = ? AND {}", sql_text::kRunColumns,
                                       sql_text::kPlainFilter),
                           {sql_text::text(run_id), ns_bind(), ns_bind()});
    if (!runs) return fail(std::move(runs).error());
    if (runs->empty()) return std::optional<WorkflowRun>();
    return std::optional<WorkflowRun>(std::move(runs->front()));
}

namespace sql_text {

// The listing's select head and filters: joined to the definitions only when a name is given.
struct RunListing {
    std::string text;
    // Holds one value for each placeholder in `text`, in the order they appear; whoever appends a
    // clause must append its values after these.
    std::vector<sql::Bind> binds;
    // Either "r." or empty, to be put before each column name in the clauses a caller appends. It
    // views a string literal, so it outlives the struct.
    std::string_view alias;
};

// Text and binds grow in step. With the name "etl", a state and the namespace "a", the binds are
// "etl", the state text, "a", "a", matching d.name, r.state and the two halves of the filter. The
// text ends after a complete condition, so a caller can go on with either AND or ORDER BY.
inline RunListing run_listing(const std::optional<std::string>& name, std::optional<WorkflowRunState> state,
                              const sql::Bind& ns) {
    RunListing out;
    if (name) {
        out.alias = "r.";
        // The name matches the runs of all its versions, as the join is by definition id and the
        // version plays no part. Being an inner join, it leaves out a run whose definition row
        // does not exist, while the listing without a name includes it.
        out.text = fmt::format("SELECT {} FROM workflow_runs r JOIN workflow_definitions d ON r.definition_id = d.id "
                               "WHERE d.name = ? AND ",
                               kRunColumnsAliased);
        out.binds.push_back(text(*name));
        if (state) {
            out.text += "r.state = ? AND ";
            out.binds.push_back(text(std::string(state_text(*state))));
        }
        out.text += kAliasedFilter;
    } else {
        out.text = fmt::format("SELECT {} FROM workflow_runs WHERE ", kRunColumns);
        if (state) {
            out.text += "state = ? AND ";
            out.binds.push_back(text(std::string(state_text(*state))));
        }
        out.text += kPlainFilter;
    }
    // Bound even when there is no namespace, because the filter's two placeholders are in the text
    // in either case.
    out.binds.push_back(ns);
    out.binds.push_back(ns);
    return out;
}

}  // namespace sql_text

template <class Access>
Result<std::vector<WorkflowRun>> SqlWorkflowStore<Access>::list_runs(const std::optional<std::string>& definition_name,
                                                                      std::optional<WorkflowRunState> state,
                                                                      std::int64_t limit, std::int64_t offset) const {
    auto listing = sql_text::run_listing(definition_name, state, ns_bind());
    // Both joined tables have a created_at, so the alias is needed before the name. The leading
    // space separates the clause from the filter's closing parenthesis.
    listing.text += fmt::format(" ORDER BY {}created_at DESC LIMIT ? OFFSET ?", listing.alias);
    listing.binds.push_back(sql_text::i64(limit));
    listing.binds.push_back(sql_text::i64(offset));
    return query_runs(std::move(listing.text), std::move(listing.binds));
}

template <class Access>
Result<std::vector<WorkflowRun>> SqlWorkflowStore<Access>::list_runs_after(
    const std::optional<std::string>& definition_name, std::optional<WorkflowRunState> state, std::int64_t limit,
    const std::optional<RunCursor>& cursor) const {
    // Without a cursor the bound is the largest 64-bit value, so on the first page the created_at
    // half of the condition lets through each run with a smaller time, and the same statement
    // serves first and later pages.
    const std::int64_t c = cursor ? cursor->first : std::numeric_limits<std::int64_t>::max();
    const std::string i = cursor ? cursor->second : std::string();
    auto listing = sql_text::run_listing(definition_name, state, ns_bind());
    const std::string_view a = listing.alias;
    // The condition and the sort must agree: both go down by created_at, then by id. After the
    // cursor (100, "m") the page takes a run at 99, or one at 100 with id "k", but neither "m"
    // itself nor "p" at 100. Runs created later sort ahead of the cursor and so do not shift the
    // following pages. The outer parentheses keep the OR from bypassing the name, state and
    // namespace filters.
    listing.text += fmt::format(" AND ({0}created_at < ? OR ({0}created_at = ? AND {0}id < ?)) ORDER BY {0}created_at "
                                "DESC, {0}id DESC LIMIT ?",
                                a);
    listing.binds.push_back(sql_text::i64(c));
    listing.binds.push_back(sql_text::i64(c));
    listing.binds.push_back(sql_text::text(i));
    listing.binds.push_back(sql_text::i64(limit));
    return query_runs(std::move(listing.text), std::move(listing.binds));
}

// The parent itself is not looked up, so an unknown parent gives an empty list, and a child in
// another namespace is left out. No order is asked for, so callers must not depend on one.
template <class Access>
Result<std::vector<WorkflowRun>> SqlWorkflowStore<Access>::list_child_runs(const std::string& parent_run_id) const {
    return query_runs(fmt::format("SELECT {} FROM workflow_runs WHERE parent_run_id = ? AND {}", sql_text::kRunColumns,
                                  sql_text::kPlainFilter),
                      {sql_text::text(parent_run_id), ns_bind(), ns_bind()});
}

template <class Access>
Status SqlWorkflowStore<Access>::create_run(const WorkflowRun& run) const {
    // With a namespace set, a parent that is missing or belongs to another namespace is refused
    // with the same message, before anything is written. A store without a namespace passes this
    // check with no query.
    if (run.parent_run_id) {
        auto foreign = ensure_run_in_namespace(*run.parent_run_id);
        if (!foreign) return fail(std::move(foreign).error());
        if (*foreign) return fail(message_error("parent workflow run not found: " + *run.parent_run_id));
    }
    using namespace sql_text;
    // Eleven placeholders: the ten run columns and then the namespace. The namespace comes from
    // the store and not from the run record, so a run is filed under the store that created it, or
    // under null when the store has none.
    auto done = execute(fmt::format("INSERT INTO workflow_runs ({}, namespace) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                    kRunColumns),
                        {text(run.id), text(run.definition_id), opt_text(run.params),
                         text(std::string(state_text(run.state))), opt_i64(run.started_at), opt_i64(run.completed_at),
                         opt_text(run.error), opt_text(run.parent_run_id), opt_text(run.parent_node_name),
                         i64(run.created_at), ns_bind()});
    if (!done) return fail(std::move(done).error());
    return {};
}

// Overwrites the error along with the state, so passing no error clears a stored one. The current
// state is not consulted, unlike in finish_run, and a run id that matches no row still returns
// success.
template <class Access>
Status SqlWorkflowStore<Access>::update_run_state(const std::string& run_id, WorkflowRunState state,
                                                  const std::optional<std::string>& error) const {
    auto done = execute(fmt::format("UPDATE workflow_runs SET state = ?, error = ? WHERE id = ? AND {}", sql_text::kPlainFilter),
                        {sql_text::text(std::string(state_text(state))), sql_text::opt_text(error),
                         sql_text::text(run_id), ns_bind(), ns_bind()});
    if (!done) return fail(std::move(done).error());
    return {};
}

// Touches only the completion time and leaves state and error as they are. As in update_run_state,
// matching no row is not an error.
template <class Access>
Status SqlWorkflowStore<Access>::set_run_completed_at(const std::string& run_id, std::int64_t completed_at) const {
    auto done = execute(fmt::format("UPDATE workflow_runs SET completed_at = ? WHERE id = ? AND {}", sql_text::kPlainFilter),
                        {sql_text::i64(completed_at), sql_text::text(run_id), ns_bind(), ns_bind()});
    if (!done) return fail(std::move(done).error());
    return {};
}

template <class Access>
Result<bool> SqlWorkflowStore<Access>::finish_run(const std::string& run_id, WorkflowRunState state,
                                                 const std::optional<std::string>& error,
                                                 std::int64_t completed_at) const {
    // The guard lists fixed state texts; only values are bound.
    std::string finished;
    // Builds a quoted list: the first text opens with a quote and later ones with a comma before
    // it, so the texts a and b give 'a', 'b'. There must be at least one text, because PostgreSQL
    // does not accept an empty NOT IN list.
    for (const std::string& text : finished_state_texts()) finished += (finished.empty() ? "'" : ", '") + text + "'";
    // The state test and the write are one statement, so when two callers end the same run with
    // finished states, the second finds it already finished and changes no row. Reading the state
    // first and updating afterwards would let both succeed.
    auto done = execute(fmt::format("UPDATE workflow_runs SET state = ?, error = ?, completed_at = ? "
                                    "WHERE id = ? AND state NOT IN ({}) AND {}",
                                    finished, sql_text::kPlainFilter),
                        {sql_text::text(std::string(state_text(state))), sql_text::opt_text(error),
                         sql_text::i64(completed_at), sql_text::text(run_id), ns_bind(), ns_bind()});
    if (!done) return fail(std::move(done).error());
    // True tells the caller that this call ended the run. False means already finished, unknown or
    // in another namespace, without saying which.
    return *done > 0;
}

// ---- definitions ----

template <class Access>
Result<std::optional<WorkflowDefinition>> SqlWorkflowStore<Access>::find_definition(
    const std::string& name, std::optional<std::int32_t> version) const {
    // A given version must match exactly, with no fallback to another. Without one the highest
    // wins: of versions 1, 2 and 3 the query returns 3. No namespace filter applies, so stores
    // with different namespaces on one database see the same definitions.
    if (version)
        return query_definition(fmt::format("SELECT {} FROM workflow_definitions WHERE name = ? AND version = ?",
                                            sql_text::kDefinitionColumns),
                                {sql_text::text(name), sql_text::i32(*version)});
    return query_definition(fmt::format("SELECT {} FROM workflow_definitions WHERE name = ? ORDER BY version DESC LIMIT 1",
                                        sql_text::kDefinitionColumns),
                            {sql_text::text(name)});
}

template <class Access>
Result<std::optional<WorkflowDefinition>> SqlWorkflowStore<Access>::get_definition(const std::string& id) const {
    return query_definition(fmt::format("SELECT {} FROM workflow_definitions WHERE id = ?", sql_text::kDefinitionColumns),
                            {sql_text::text(id)});
}

template <class Access>
Status SqlWorkflowStore<Access>::insert_definition(const WorkflowDefinition& d) const {
    auto lease = access_.checkout();
    if (!lease) return fail(std::move(lease).error());
    // The values follow kDefinitionColumns. The bytes of dag_data are copied into a blob, and the
    // step metadata is stored as text that read_definition later parses back, so the two
    // conversions must stay a matching pair.
    auto done = (**lease).execute(statement(
        fmt::format("INSERT INTO workflow_definitions ({}) VALUES (?, ?, ?, ?, ?, ?)", sql_text::kDefinitionColumns),
        {sql_text::text(d.id), sql_text::text(d.name), sql_text::i32(d.version),
         sql::Bind{sql::BindType::Blob, sql::Blob(d.dag_data.begin(), d.dag_data.end())},
         sql_text::text(serialize_step_metadata_map(d.step_metadata)), sql_text::i64(d.created_at)}));
    if (!done) return fail(std::move(done).error());
    return {};
}

// ---- nodes ----

template <class Access>
Result<std::optional<WorkflowNode>> SqlWorkflowStore<Access>::get_node(const std::string& run_id,
                                                                        const std::string& node_name) const {
    // The node table is queried without any namespace condition, so this check is what keeps nodes
    // of other namespaces out of the answer. For a reader such a node simply does not exist.
    auto foreign = ensure_run_in_namespace(run_id);
    if (!foreign) return fail(std::move(foreign).error());
    if (*foreign) return std::optional<WorkflowNode>();
    auto nodes = query_nodes(fmt::format("SELECT {} FROM workflow_nodes WHERE run_id = ? AND node_name = ?",
                                         sql_text::kNodeColumns),
                             {sql_text::text(run_id), sql_text::text(node_name)});
    if (!nodes) return fail(std::move(nodes).error());
    if (nodes->empty()) return std::optional<WorkflowNode>();
    return std::optional<WorkflowNode>(std::move(nodes->front()));
}

template <class Access>
Result<std::vector<WorkflowNode>> SqlWorkflowStore<Access>::list_nodes(const std::string& run_id) const {
    auto foreign = ensure_run_in_namespace(run_id);
    if (!foreign) return fail(std::move(foreign).error());
    if (*foreign) return std::vector<WorkflowNode>();
    // The order clause is part of what callers get: prerequisites come before the steps that need
    // them, which an unordered query would not promise.
    return query_nodes(fmt::format("SELECT {} FROM workflow_nodes WHERE run_id = ? {}", sql_text::kNodeColumns,
                                   sql_text::kNodeOrder),
                       {sql_text::text(run_id)});
}

template <class Access>
Result<std::vector<WorkflowNode>> SqlWorkflowStore<Access>::list_fan_out_children(const std::string& run_id,
                                                                                   const std::string& prefix) const {
    auto foreign = ensure_run_in_namespace(run_id);
    if (!foreign) return fail(std::move(foreign).error());
    if (*foreign) return std::vector<WorkflowNode>();
    // An exact prefix: LIKE would treat "%" and "_" in the name as wildcards and, on SQLite, ignore
    // the case of ASCII letters, counting another parent's children. substr and length count the
    // same characters, and "=" compares bytes in both dialects.
    constexpr std::string_view head = "substr(node_name, 1, length(?)) = ?";
    // The prefix is bound twice, once for its length and once for the comparison. With "load[" the
    // first five characters are compared: "load[0]" matches, while "loader[0]" gives "loade" and
    // does not. A name shorter than the prefix cannot match.
    return query_nodes(fmt::format("SELECT {} FROM workflow_nodes WHERE run_id = ? AND {} {}", sql_text::kNodeColumns,
                                   head, sql_text::kNodeOrder),
                       {sql_text::text(run_id), sql_text::text(prefix), sql_text::text(prefix)});
}

template <class Access>
Status SqlWorkflowStore<Access>::insert_node(const WorkflowNode& node) const {
    // A write into a run that is not visible is an error, where the readers answer with an empty
    // result. Without a namespace the check passes for any run id and the INSERT goes straight to
    // the database.
    auto foreign = ensure_run_in_namespace(node.run_id);
    if (!foreign) return fail(std::move(foreign).error());
    if (*foreign) return fail(workflow_error::run_not_found(node.run_id));
    auto done = execute(sql_text::node_insert_sql(), sql_text::node_binds(node));
    if (!done) return fail(std::move(done).error());
    return {};
}

template <class Access>
Status SqlWorkflowStore<Access>::insert_fan_out_children(const std::vector<WorkflowNode>& children) const {
    // Remembers the run ids already asked about, so a batch of children of one run costs one
    // namespace query and not one for each child.
    std::vector<std::string> checked;
    for (const WorkflowNode& child : children) {
        if (std::find(checked.begin(), checked.end(), child.run_id) != checked.end()) continue;
        checked.push_back(child.run_id);
        auto foreign = ensure_run_in_namespace(child.run_id);
        if (!foreign) return fail(std::move(foreign).error());
        if (*foreign) return fail(workflow_error::run_not_found(child.run_id));
    }
    // Taken only after the checks, since each of them checks out a connection of its own; holding
    // this one meanwhile would need two from the pool at once. A refused run also leaves no
    // transaction to undo.
    auto lease = access_.checkout();
    if (!lease) return fail(std::move(lease).error());
    auto& c = **lease;
    // From here every statement must go through `c`. The execute() helper would check out another
    // connection, and its insert would fall outside this transaction.
    KESTRO_TRY(c.begin());
    for (const WorkflowNode& child : children) {
        auto done = c.execute(statement(sql_text::node_insert_sql(), sql_text::node_binds(child)));
        if (!done) {
            // The insert's error is the one the caller needs, so it is returned when the rollback
            // works, and also when the rollback fails but no transaction is open any more. Only a
            // transaction that is still open makes the rollback's own failure the more important
            // report.
            if (Status rolled = c.rollback(); !rolled && c.in_transaction()) return rolled;
            return fail(std::move(done).error());
        }
    }
    if (Status committed = c.commit(); !committed) {
        // A failed commit can leave the transaction open, and it has to be closed before the lease
        // gives the connection back. The result of the rollback is dropped because the commit
        // error is what gets reported.
        if (c.in_transaction()) (void)c.rollback();
        return committed;
    }
    return {};
}

template <class Access>
Result<bool> SqlWorkflowStore<Access>::finalize_fan_out_parent(const std::string& run_id, const std::string& node_name,
                                                               bool succeeded, const std::optional<std::string>& error,
                                                               std::int64_t completed_at) const {
    // A parent in a run that is not visible answers false, the same as one that has already ended,
    // and not an error as in update_node.
    auto foreign = ensure_run_in_namespace(run_id);
    if (!foreign) return fail(std::move(foreign).error());
    if (*foreign) return false;
    // Both outcomes written below are in this list, so the first successful call shuts out later
    // ones: if two callers finish the same parent, one gets true and the other changes no row and
    // gets false.
    constexpr std::string_view kGuard =
        "WHERE run_id = ? AND node_name = ? AND status NOT IN ('completed', 'failed', 'skipped', 'cache_hit')";
    // Values for SET come first in the binds, then the two for the guard. A failed parent gets a
    // default error text when none is given, and its completed_at is left as it was, as in
    // set_node_failed.
    auto changed = succeeded
                       ? execute(fmt::format("UPDATE workflow_nodes SET status = 'completed', completed_at = ? {}", kGuard),
                                 {sql_text::i64(completed_at), sql_text::text(run_id), sql_text::text(node_name)})
                       : execute(fmt::format("UPDATE workflow_nodes SET status = 'failed', error = ? {}", kGuard),
                                 {sql_text::text(error.value_or("fan-out child failed")), sql_text::text(run_id),
                                  sql_text::text(node_name)});
    if (!changed) return fail(std::move(changed).error());
    return *changed > 0;
}

// The shared path of the set_node methods. `text` must be an UPDATE with its SET list and no
// WHERE, and `values` must hold the SET values in order. For set_node_failed the final binds are
// the error, the run id and the node name.
template <class Access>
Status SqlWorkflowStore<Access>::update_node(const std::string& run_id, const std::string& node_name, std::string text,
                                             std::vector<sql::Bind> values) const {
    auto foreign = ensure_run_in_namespace(run_id);
    if (!foreign) return fail(std::move(foreign).error());
    if (*foreign) return fail(workflow_error::node_not_found(run_id, node_name));
    values.push_back(sql_text::text(run_id));
    values.push_back(sql_text::text(node_name));
    auto matched = execute(std::move(text) + " WHERE run_id = ? AND node_name = ?", std::move(values));
    if (!matched) return fail(std::move(matched).error());
    // Both databases count the rows the WHERE clause matched, even if the new values equal the old
    // ones, so zero means that the node does not exist. set_node_running relies on this when it
    // leaves an ended node unchanged.
    if (*matched == 0) return fail(workflow_error::node_not_found(run_id, node_name));
    return {};
}

template <class Access>
Status SqlWorkflowStore<Access>::set_node_job_id(const std::string& run_id, const std::string& node_name,
                                                 const std::string& job_id) const {
    return update_node(run_id, node_name, "UPDATE workflow_nodes SET job_id = ?", {sql_text::text(job_id)});
}

// Sets the status whatever it was before and leaves times and error alone; the methods for a
// particular status also write the fields that go with it.
template <class Access>
Status SqlWorkflowStore<Access>::set_node_status(const std::string& run_id, const std::string& node_name,
                                                 WorkflowNodeStatus status) const {
    return update_node(run_id, node_name, "UPDATE workflow_nodes SET status = ?",
                       {sql_text::text(std::string(status_text(status)))});
}

// Both CASE expressions see the row as it was before the update, so writing the new status does
// not affect the test for started_at. A pending node given 50 becomes running with started_at 50;
// a completed node keeps both fields, and the call still succeeds.
template <class Access>
Status SqlWorkflowStore<Access>::set_node_running(const std::string& run_id, const std::string& node_name,
                                                  std::int64_t started_at) const {
    // Only from pending: a start heard late (after the step's result, or after the run's cascade ended the
    // node) must not reopen it. The row still matches, so a missing node is told from an ended one.
    return update_node(run_id, node_name,
                       "UPDATE workflow_nodes SET started_at = CASE WHEN status = 'pending' THEN ? ELSE started_at END, "
                       "status = CASE WHEN status = 'pending' THEN 'running' ELSE status END",
                       {sql_text::i64(started_at)});
}

// Unlike set_node_running this does not look at the current status, so it also overwrites one that
// has already ended.
template <class Access>
Status SqlWorkflowStore<Access>::set_node_failed(const std::string& run_id, const std::string& node_name,
                                                 const std::string& error) const {
    return update_node(run_id, node_name, "UPDATE workflow_nodes SET status = 'failed', error = ?",
                       {sql_text::text(error)});
}

template <class Access>
Status SqlWorkflowStore<Access>::set_node_completed(const std::string& run_id, const std::string& node_name,
                                                    std::int64_t completed_at,
                                                    const std::optional<std::string>& result_hash) const {
    // The hash is written in every case, so completing a node without one clears any earlier
    // value.
    return update_node(run_id, node_name, "UPDATE workflow_nodes SET status = 'completed', completed_at = ?, result_hash = ?",
                       {sql_text::i64(completed_at), sql_text::opt_text(result_hash)});
}

template <class Access>
Status SqlWorkflowStore<Access>::set_node_fan_out_count(const std::string& run_id, const std::string& node_name,
                                                        std::int32_t count) const {
    // Count and status change in one statement, so no reader sees a running fan-out parent that
    // still lacks its count. The started_at field is not touched.
    return update_node(run_id, node_name, "UPDATE workflow_nodes SET fan_out_count = ?, status = 'running'",
                       {sql_text::i32(count)});
}

template <class Access>
Status SqlWorkflowStore<Access>::set_node_compensating(const std::string& run_id, const std::string& node_name,
                                                       const std::string& compensation_job_id,
                                                       std::int64_t started_at) const {
    // Compensation has its own job, time and error columns, so the step's original job id, times
    // and error remain readable afterwards.
    return update_node(run_id, node_name,
                       "UPDATE workflow_nodes SET status = 'compensating', compensation_job_id = ?, "
                       "compensation_started_at = ?",
                       {sql_text::text(compensation_job_id), sql_text::i64(started_at)});
}

template <class Access>
Status SqlWorkflowStore<Access>::set_node_compensated(const std::string& run_id, const std::string& node_name,
                                                      std::int64_t completed_at) const {
    // The compensation's job id and start time stay from set_node_compensating; only its end is
    // added.
    return update_node(run_id, node_name,
                       "UPDATE workflow_nodes SET status = 'compensated', compensation_completed_at = ?",
                       {sql_text::i64(completed_at)});
}

template <class Access>
Status SqlWorkflowStore<Access>::set_node_compensation_failed(const std::string& run_id, const std::string& node_name,
                                                              const std::string& error,
                                                              std::int64_t completed_at) const {
    // The error goes to compensation_error, so the node's own error is not overwritten.
    return update_node(run_id, node_name,
                       "UPDATE workflow_nodes SET status = 'compensation_failed', compensation_completed_at = ?, "
                       "compensation_error = ?",
                       {sql_text::i64(completed_at), sql_text::text(error)});
}

}  // namespace kestro::workflows
