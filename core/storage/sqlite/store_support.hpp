#pragma once
// Small helpers shared by the operation files of the SQLite store: rendering in the SQLite dialect,
// running statements on a leased connection, and the namespace scope of a condition.
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "core/model/cursor.hpp"
#include "core/model/job_status.hpp"
#include "core/storage/sql/builder/row_reader.hpp"
#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"

namespace kestro::sqlite {

inline constexpr auto kSqlite = sql::Dialect::Sqlite;

template <class S>
sql::Statement render(const S& statement) {
    return sql::render(kSqlite, statement);
}

inline Result<std::vector<sql::Row>> query(SqliteConnection& c, const sql::Select& s) { return c.query(render(s)); }
inline Result<std::vector<sql::Row>> query(SqliteConnection& c, const sql::Statement& s) { return c.query(s); }
inline Result<std::int64_t> exec(SqliteConnection& c, const sql::Statement& s) { return c.execute(s); }

template <class S>
    requires(!std::is_same_v<S, sql::Statement>)
Result<std::int64_t> exec(SqliteConnection& c, const S& s) {
    return c.execute(render(s));
}

// Reads every row of `s` with `read` (a row reader returning Result<T>).
template <class Q, class F>
auto query_as(SqliteConnection& c, const Q& s, F&& read)
    -> Result<std::vector<typename std::invoke_result_t<F, const sql::Row&>::value_type>> {
    using T = typename std::invoke_result_t<F, const sql::Row&>::value_type;
    auto rows = query(c, s);
    if (!rows) return std::unexpected(std::move(rows).error());
    std::vector<T> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto value = read(row);
        if (!value) return std::unexpected(std::move(value).error());
        out.push_back(std::move(*value));
    }
    return out;
}

// The first row of `s` read with `read`, or nothing.
template <class Q, class F>
auto query_one(SqliteConnection& c, const Q& s, F&& read)
    -> Result<std::optional<typename std::invoke_result_t<F, const sql::Row&>::value_type>> {
    using T = typename std::invoke_result_t<F, const sql::Row&>::value_type;
    auto rows = query(c, s);
    if (!rows) return std::unexpected(std::move(rows).error());
    if (rows->empty()) return std::optional<T>{};
    auto value = read(rows->front());
    if (!value) return std::unexpected(std::move(value).error());
    return std::optional<T>(std::move(*value));
}

// An insert of a whole record into the table its columns belong to.
inline sql::Insert insert_of(sql::InsertRecord record, std::string_view verb = "INSERT INTO") {
    const std::string_view table = record.empty() ? std::string_view{} : record.front().column.table;
    return sql::Insert{.table = table, .record = std::move(record), .verb = verb};
}

inline std::unexpected<QueueError> error_of(QueueError e) { return std::unexpected<QueueError>(std::move(e)); }

// `condition`, joined with the namespace term `ns_eq(ns)` when a namespace is given: a queue with a
// namespace sees only its own rows, a queue without one sees every namespace.
template <class F>
sql::Expr scoped(sql::Expr condition, const Namespace& ns, F&& ns_eq) {
    if (!ns) return condition;
    return sql::and_(std::move(condition), ns_eq(*ns));
}

// Steps of the job endings that the SQLite dequeue takes, inside the caller's transaction.
// The job read whole, whatever its status.
Result<std::optional<Job>> live_job(SqliteConnection& c, const std::string& job_id);
// The archived job, read whole.
Result<std::optional<Job>> archived_job(SqliteConnection& c, const std::string& job_id);
// How many of `ids` are archived with a status other than Complete.
Result<std::int64_t> archived_count_not_complete(SqliteConnection& c, std::vector<std::string> ids);
Status delete_claim(SqliteConnection& c, const std::string& job_id);
// Sets the final status and completion time, then moves the job to the archive.
Status end_job(SqliteConnection& c, Job job, JobStatus status, std::int64_t now);

// Checks a connection out and runs `f(connection)`.
template <class F>
auto with_connection(SqliteStorage& store, F&& f) -> decltype(f(std::declval<SqliteConnection&>())) {
    auto lease = store.checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    return f(**lease);
}

// Runs `f(connection)` on the store's writer connection in one transaction of `kind`.
template <class F>
auto in_write(SqliteStorage& store, TxKind kind, F&& f) -> decltype(f(std::declval<SqliteConnection&>())) {
    auto lease = store.checkout_writer();
    if (!lease) return std::unexpected(std::move(lease).error());
    SqliteConnection& c = **lease;
    return in_transaction(c, kind, [&] { return f(c); });
}

}  // namespace kestro::sqlite
