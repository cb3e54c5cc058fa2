#pragma once
// One SQLite connection: raw texts, bound statements with a per-connection statement cache, and the
// transaction verbs. Used by one thread at a time (the pool hands it out); not copyable.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/value.hpp"
#include "core/storage/sqlite/write_gate.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestro::sqlite {

struct BusyWait;  // a connection's busy wait (sqlite_connection.cpp)

class SqliteConnection {
public:
    // The longest a writer waits for the database's write lock: its turn at the gate (and at the
    // store's writer line) and SQLite's own busy wait together.
    static constexpr int kBusyTimeoutMs = 5000;

    // `path` may be a plain file name or a "file:" URI. Foreign keys are switched on and a busy
    // wait of up to 5000 ms is in force from the start, so that even the first pragmas a customizer
    // runs wait for a concurrent writer instead of failing at once. That wait is ours, not SQLite's
    // busy timeout: it gives up once the thread's CallBound has passed (core/util/call_bound.hpp), so a
    // stopping worker waits for no other process's write lock. `PRAGMA busy_timeout` puts SQLite's own
    // back on the connection (own_busy_wait puts this one back). Connections that share `gate`
    // queue there before they take the database's write lock (every transaction, and every writing
    // statement outside one); the wait in line and SQLite's busy wait share the one busy timeout.
    // `Vfs::Default` opens on SQLite's own VFS instead of the store's (which keeps a transaction's log
    // writes until its commit, see wal_vfs.hpp): the benchmarks' bare loops.
    enum class Vfs { Store, Default };
    static Result<SqliteConnection> open(const std::string& path, std::shared_ptr<WriteGate> gate = nullptr,
                                         Vfs vfs = Vfs::Store);

    SqliteConnection(SqliteConnection&& other) noexcept;
    SqliteConnection& operator=(SqliteConnection&& other) noexcept;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection();

    // Runs a text of one or more statements without parameters; result rows are discarded.
    Status execute_batch(std::string_view sql);
    // Runs one statement and returns every row it produced.
    Result<std::vector<sql::Row>> query(const sql::Statement& statement);
    // Runs one statement and hands each row to `on_row` as soon as it is read, until `on_row` answers
    // false or fails (its error is returned). `on_row` may run other statements on this connection
    // meanwhile; the rows still to come are then whatever SQLite's cursor finds, so the caller must
    // not rely on rows it has changed since the statement started.
    using RowSink = std::function<Result<bool>(sql::Row&&)>;
    Status for_each_row(const sql::Statement& statement, const RowSink& on_row);
    // Runs one statement, ignoring rows, and returns the number of rows it changed.
    Result<std::int64_t> execute(const sql::Statement& statement);
    // Puts the connection's own busy wait back, after a `PRAGMA busy_timeout` replaced it with SQLite's.
    void own_busy_wait();
    // Compiles `statement` without running it and checks that its placeholders match its binds;
    // the statement catalogue tests use it to prove every rendered text is valid on a real schema.
    Status check_prepares(const sql::Statement& statement);

    Status begin();            // deferred: the write lock is taken at the first write
    Status begin_immediate();  // takes the write lock now, waiting up to the busy timeout
    Status begin_exclusive();
    Status commit();
    Status rollback();

    // The instant by which this connection's next write must have the write lock, for a writer that
    // started waiting before it had the connection (in the store's writer line): the gate and
    // SQLite's busy wait get only what is left. Cleared when that write's turn ends, or with nothing.
    void set_write_deadline(std::optional<WriteGate::Clock::time_point> deadline) { write_deadline_ = deadline; }

    // True while a transaction is open. A connection handed back in this state must be discarded.
    bool in_transaction() const;
    // Extended result code of the last failure on this connection (0 when the last call succeeded),
    // so callers can tell a unique violation or a busy database from other failures.
    int last_error_code() const { return last_error_code_; }
    sqlite3* handle() const { return db_; }

private:
    SqliteConnection(sqlite3* db, std::shared_ptr<WriteGate> gate, std::unique_ptr<BusyWait> busy);
    QueueError error_from(int rc);
    // Takes this connection's turn at the write gate (nothing without a gate, or when it is held
    // already) and leaves the busy wait only what is left of the busy timeout.
    Status enter_gate();
    // Restores the full busy timeout, and passes the gate on once no transaction is open any more
    // (after COMMIT or ROLLBACK, a failed BEGIN, a writing statement in autocommit, or a transaction
    // SQLite rolled back by itself).
    void leave_gate_if_idle();
    Status run_fixed(const char* text);
    Status begin_with(const char* verb);
    Result<sqlite3_stmt*> prepare(const sql::Statement& statement, bool& owned, bool keep = true);
    void drop_idle_varying();
    // Bounds of `varying_`: statements kept, and the longest text kept (a multi-row insert of a big
    // batch is long and rarely repeats).
    static constexpr std::size_t kVaryingMax = 256;
    static constexpr std::size_t kVaryingTextMax = 8192;
    Status bind_all(sqlite3_stmt* stmt, const sql::Statement& statement);
    // Steps `stmt` to the end, or until `on_row` (when given) answers false.
    Status step_all(sqlite3_stmt* stmt, const RowSink* on_row);
    Result<std::int64_t> run(const sql::Statement& statement, const RowSink* on_row);
    void close();

    // The cache's key hash: the length, the head and the tail of the text rather than all of it (texts
    // run to hundreds of bytes and are looked up on every statement). Texts that differ only in their
    // middle share a bucket and are told apart by the key comparison.
    struct TextHash {
        std::size_t operator()(const std::string& text) const noexcept;
    };

    sqlite3* db_ = nullptr;
    std::shared_ptr<WriteGate> gate_;
    bool holds_gate_ = false;
    // The busy wait's own state, where SQLite's handler finds it whichever object the connection has
    // moved to.
    std::unique_ptr<BusyWait> busy_;
    std::optional<WriteGate::Clock::time_point> write_deadline_;
    std::unordered_map<std::string, sqlite3_stmt*, TextHash> cache_;
    std::unordered_map<std::string, sqlite3_stmt*, TextHash> varying_;
    int last_error_code_ = 0;
};

// The failure of a writer whose wait for the write lock ran out, in SQLite's own words.
QueueError busy_error();
// True for the result codes of a database another connection holds locked (SQLITE_BUSY family).
bool is_busy_code(int extended_code);
// True for a violated unique index or primary key.
bool is_unique_violation_code(int extended_code);

}  // namespace kestro::sqlite
