#pragma once
// What the operations shared by the two SQL stores stand on: statements rendered in the dialect of
// the connection at hand, rows read into records, and transactions opened the way each store opens
// them. An operation written once over these runs on SQLite and on PostgreSQL alike; a store keeps
// its own code only where the two are meant to behave differently.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/storage/postgres/pg_transaction.hpp"
#include "core/storage/sql/builder/row_reader.hpp"
#include "core/storage/sql/builder/statement.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"

namespace kestro::sql_store {

using Namespace = std::optional<std::string>;

inline constexpr sql::Dialect dialect_of(const sqlite::SqliteConnection&) { return sql::Dialect::Sqlite; }
inline constexpr sql::Dialect dialect_of(const postgres::PgConnection&) { return sql::Dialect::Postgres; }

// The connection type a store's checkout hands out.
template <class Store>
using conn_of = std::remove_reference_t<decltype(**std::declval<Store&>().checkout())>;

// Ids bound by one list statement; SQLite's cap on binds is 32766, PostgreSQL's array bind has none.
inline constexpr std::size_t kIdsPerStatement = 500;

// Calls `each` on consecutive slices of `items` of at most `size`, stopping at the first error.
template <class T, class F>
Status in_chunks(const std::vector<T>& items, std::size_t size, F&& each) {
    for (std::size_t start = 0; start < items.size(); start += size) {
        const std::size_t end = std::min(items.size(), start + size);
        KESTRO_TRY(each(std::span<const T>(items.data() + start, end - start)));
    }
    return {};
}

template <class C>
inline constexpr bool is_pg = std::is_same_v<std::remove_cvref_t<C>, postgres::PgConnection>;

template <class C, class S>
sql::Statement render_on(const C& c, const S& s) {
    if constexpr (std::is_same_v<S, sql::Statement>) return s;
    else return sql::render(dialect_of(c), s);
}

template <class C, class S>
Result<std::vector<sql::Row>> query(C& c, const S& s) {
    if constexpr (std::is_same_v<S, sql::Statement>) return c.query(s);
    else return c.query(render_on(c, s));
}

template <class C, class S>
Result<std::int64_t> exec(C& c, const S& s) {
    if constexpr (std::is_same_v<S, sql::Statement>) return c.execute(s);
    else return c.execute(render_on(c, s));
}

// A write inside the caller's transaction whose count nobody reads: PostgreSQL sends it with the
// transaction's next statement or with its COMMIT, in one round trip; SQLite, in process, runs it now.
template <class C, class S>
Status exec_later(C& c, const S& s) {
    if constexpr (is_pg<C>) {
        return c.defer(render_on(c, s));
    } else {
        KESTRO_TRY(exec(c, s));
        return {};
    }
}

// Reads every row of `s` with `read` (a row reader returning Result<T>).
template <class C, class Q, class F>
auto query_as(C& c, const Q& s, F&& read)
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
template <class C, class Q, class F>
auto query_one(C& c, const Q& s, F&& read)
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

// One transaction that writes: SQLite takes its write lock at BEGIN, so two writers never meet
// halfway; PostgreSQL relies on row locks inside a plain BEGIN.
template <class F>
auto write_tx(sqlite::SqliteConnection& c, F&& body) -> decltype(body()) {
    return sqlite::in_transaction(c, sqlite::TxKind::Immediate, std::forward<F>(body));
}
template <class F>
auto write_tx(postgres::PgConnection& c, F&& body) -> decltype(body()) {
    return postgres::in_transaction(c, std::forward<F>(body));
}
// One transaction that reads a consistent picture.
template <class F>
auto read_tx(sqlite::SqliteConnection& c, F&& body) -> decltype(body()) {
    return sqlite::in_transaction(c, sqlite::TxKind::Deferred, std::forward<F>(body));
}
template <class F>
auto read_tx(postgres::PgConnection& c, F&& body) -> decltype(body()) {
    return postgres::in_transaction(c, std::forward<F>(body));
}

// PostgreSQL breaks a cycle of transactions waiting on each other's locks by failing one of them
// ("deadlock detected"), whose work is then rolled back whole. The worker's take and endings meet in
// such cycles in the normal course of things: FOR UPDATE SKIP LOCKED skips a locked row, but a take
// whose snapshot still shows a job Pending that was taken and is being ended since waits for that
// ending while it keeps the lock of another job it stepped over, which the ending may need next.
// Either may be the one failed; it is run again, up to kDeadlockAttempts times in all.
inline constexpr int kDeadlockAttempts = 3;

inline bool deadlock_victim(const sqlite::SqliteConnection&) { return false; }
inline bool deadlock_victim(const postgres::PgConnection& c) { return c.last_sqlstate() == postgres::kDeadlockDetected; }

// Runs `attempt(victim)` (returning Result<T>) until it succeeds, fails without setting `victim` (a
// failure that is not a deadlock victim's, rolled back whole), or has run kDeadlockAttempts times.
template <class F>
auto again_if_deadlock_victim(F&& attempt) -> decltype(attempt(std::declval<bool&>())) {
    for (int tries = 1;; ++tries) {
        bool victim = false;
        auto result = attempt(victim);
        if (result || !victim || tries == kDeadlockAttempts) return result;
    }
}

// Checks a connection out of `store` and runs `f(connection)` without a transaction.
template <class Store, class F>
auto with_conn(Store& store, F&& f) -> decltype(f(std::declval<conn_of<Store>&>())) {
    auto lease = store.checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    return f(**lease);
}

// The store's writer connection where it keeps one (SQLite), any pooled connection otherwise.
template <class Store>
auto checkout_for_write(Store& store) {
    if constexpr (requires { store.checkout_writer(); }) return store.checkout_writer();
    else return store.checkout();
}

// Runs `f(connection)` without a transaction on the connection writes go to: one statement that
// writes, on SQLite on the writer connection like every transaction, whose page cache then stays valid.
template <class Store, class F>
auto with_writer(Store& store, F&& f) -> decltype(f(std::declval<conn_of<Store>&>())) {
    auto lease = checkout_for_write(store);
    if (!lease) return std::unexpected(std::move(lease).error());
    return f(**lease);
}

// Checks a connection out and runs `f(connection)` in one writing transaction.
template <class Store, class F>
auto in_write(Store& store, F&& f) -> decltype(f(std::declval<conn_of<Store>&>())) {
    return with_writer(store, [&](auto& c) { return write_tx(c, [&] { return f(c); }); });
}

// `in_write` for the hot writes of a worker (the poll tick's take, the result loop's endings): two of
// them that meet share one commit (SQLite's WriteSharing, PostgreSQL's CommitSharing).
template <class Store, class F>
auto in_shared_write(Store& store, F&& f) -> decltype(f(std::declval<conn_of<Store>&>())) {
    if constexpr (requires { store.shared_write(f); }) return store.shared_write(f);
    else return in_write(store, std::forward<F>(f));
}

// Checks a connection out and runs `f(connection)` in one reading transaction.
template <class Store, class F>
auto in_read(Store& store, F&& f) -> decltype(f(std::declval<conn_of<Store>&>())) {
    auto lease = store.checkout();
    if (!lease) return std::unexpected(std::move(lease).error());
    auto& c = **lease;
    return read_tx(c, [&] { return f(c); });
}

// The changed-row count of `s` as "did anything change".
template <class C, class S>
Result<bool> changed_any(C& c, const S& s) {
    auto n = exec(c, s);
    if (!n) return std::unexpected(std::move(n).error());
    return *n > 0;
}

}  // namespace kestro::sql_store
