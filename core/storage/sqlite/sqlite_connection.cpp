#include "core/storage/sqlite/sqlite_connection.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/storage/sqlite/wal_vfs.hpp"
#include "core/util/call_bound.hpp"

namespace kestro::sqlite {

struct BusyWait {
    std::chrono::milliseconds timeout{SqliteConnection::kBusyTimeoutMs};
    // When the wait for the lock now in question ends.
    WriteGate::Clock::time_point until{};
};

namespace {

// SQLite's busy handler for a lock another connection holds, in place of sqlite3_busy_timeout's: the same
// growing sleeps up to the timeout, counted on the clock, and no further once the thread's CallBound has
// passed (a stopping worker's take, its heartbeat, a stop's own bounded calls).
int wait_while_busy(void* arg, int count) {
    using namespace std::chrono_literals;
    static constexpr std::chrono::milliseconds kSleeps[] = {1ms, 2ms, 5ms, 10ms, 15ms, 20ms, 25ms, 25ms, 25ms, 50ms, 50ms, 100ms};
    auto& busy = *static_cast<BusyWait*>(arg);
    const auto now = WriteGate::Clock::now();
    // SQLite counts the calls of one wait for one lock from 0.
    if (count == 0) busy.until = CallBound::deadline(now + busy.timeout);
    if (now >= busy.until || CallBound::passed()) return 0;
    const auto sleep = kSleeps[std::min<std::size_t>(static_cast<std::size_t>(count), std::size(kSleeps) - 1)];
    std::this_thread::sleep_until(std::min(now + sleep, CallBound::look_by(busy.until)));
    return 1;
}

bool only_whitespace_or_semicolons(const char* p) {
    for (; p != nullptr && *p != '\0'; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
    return true;
}

}  // namespace

bool is_busy_code(int extended_code) {
    const int primary = extended_code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

QueueError busy_error() {
    return QueueError::Storage{std::string(sqlite3_errstr(SQLITE_BUSY)) +
                               " (another connection holds a conflicting lock)"};
}

bool is_unique_violation_code(int extended_code) {
    return extended_code == SQLITE_CONSTRAINT_UNIQUE || extended_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

Result<SqliteConnection> SqliteConnection::open(const std::string& path, std::shared_ptr<WriteGate> gate, Vfs vfs) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs == Vfs::Store ? wal_vfs_name() : nullptr);
    if (rc != SQLITE_OK) {
        std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return fail(QueueError::Storage{fmt::format("cannot open database '{}': {}", path, message)});
    }
    sqlite3_extended_result_codes(db, 1);
    auto busy = std::make_unique<BusyWait>();
    sqlite3_busy_handler(db, wait_while_busy, busy.get());
    int fk_enabled = 0;
    if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &fk_enabled) != SQLITE_OK || fk_enabled != 1) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return fail(QueueError::Storage{fmt::format("cannot enable foreign keys on '{}': {}", path, message)});
    }
    return SqliteConnection(db, std::move(gate), std::move(busy));
}

SqliteConnection::SqliteConnection(sqlite3* db, std::shared_ptr<WriteGate> gate, std::unique_ptr<BusyWait> busy)
    : db_(db), gate_(std::move(gate)), busy_(std::move(busy)) {}

void SqliteConnection::own_busy_wait() { sqlite3_busy_handler(db_, wait_while_busy, busy_.get()); }

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      gate_(std::move(other.gate_)),
      holds_gate_(std::exchange(other.holds_gate_, false)),
      busy_(std::move(other.busy_)),
      write_deadline_(std::exchange(other.write_deadline_, std::nullopt)),
      cache_(std::move(other.cache_)),
      varying_(std::move(other.varying_)),
      last_error_code_(other.last_error_code_) {
    other.cache_.clear();
    other.varying_.clear();
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        gate_ = std::move(other.gate_);
        holds_gate_ = std::exchange(other.holds_gate_, false);
        busy_ = std::move(other.busy_);
        write_deadline_ = std::exchange(other.write_deadline_, std::nullopt);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
        varying_ = std::move(other.varying_);
        other.varying_.clear();
        last_error_code_ = other.last_error_code_;
    }
    return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::close() {
    for (auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    for (auto& [text, stmt] : varying_) sqlite3_finalize(stmt);
    varying_.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    // Closing rolled back whatever was open, so the next writer in line finds the database free.
    if (holds_gate_) gate_->release();
    holds_gate_ = false;
}

Status SqliteConnection::enter_gate() {
    if (!gate_ || holds_gate_) return {};
    const auto deadline = write_deadline_.value_or(WriteGate::Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs));
    if (!gate_->acquire_until(deadline)) {
        // The same failure, in the same words, as SQLite's own busy wait running out.
        write_deadline_.reset();
        last_error_code_ = SQLITE_BUSY;
        return fail(busy_error());
    }
    holds_gate_ = true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - WriteGate::Clock::now()).count();
    busy_->timeout = std::chrono::milliseconds(std::clamp<std::int64_t>(left, 1, kBusyTimeoutMs));
    return {};
}

void SqliteConnection::leave_gate_if_idle() {
    busy_->timeout = std::chrono::milliseconds(kBusyTimeoutMs);
    if (holds_gate_ && sqlite3_get_autocommit(db_) != 0) {
        holds_gate_ = false;
        write_deadline_.reset();  // it bounded this write only
        gate_->release();
    }
}

QueueError SqliteConnection::error_from(int rc) {
    last_error_code_ = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
    if (last_error_code_ == SQLITE_OK) last_error_code_ = rc;
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (is_busy_code(last_error_code_))
        message += " (another connection holds a conflicting lock)";
    return QueueError::Storage{std::move(message)};
}

Status SqliteConnection::execute_batch(std::string_view sql) {
    last_error_code_ = 0;
    const std::string text(sql);
    char* errmsg = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &errmsg);
    sqlite3_free(errmsg);  // the same text stays readable through sqlite3_errmsg
    Status done;
    if (rc != SQLITE_OK) done = fail(error_from(rc));
    leave_gate_if_idle();  // a text that ended the transaction ends this connection's turn
    return done;
}

std::size_t SqliteConnection::TextHash::operator()(const std::string& text) const noexcept {
    constexpr std::size_t kEdge = 64;
    const std::string_view all(text);
    const std::hash<std::string_view> hash;
    if (all.size() <= 2 * kEdge) return hash(all);
    std::size_t h = hash(all.substr(0, kEdge));
    h ^= hash(all.substr(all.size() - kEdge)) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h ^ (all.size() * 0x100000001b3ULL);
}

// Statements are kept per connection, keyed by their text. Fixed texts go to `cache_`, which stays as
// small as the set of texts the code writes. Texts that vary from call to call (a list test has one
// placeholder per element, an UPDATE's SET list follows its record) still repeat in practice, as
// batch sizes do, so the short ones are kept too, in `varying_`, which is bounded: when full, every
// statement in it not being stepped right now is finalized. `keep` false hands an owned statement to
// the caller, who finalizes it.
Result<sqlite3_stmt*> SqliteConnection::prepare(const sql::Statement& statement, bool& owned, bool keep) {
    auto& kept = statement.cacheable ? cache_ : varying_;
    owned = !keep || (!statement.cacheable && statement.text.size() > kVaryingTextMax);
    if (!owned) {
        if (auto it = kept.find(statement.text); it != kept.end()) {
            // Still stepping (a caller reading row by row runs the same text again): use a copy.
            if (sqlite3_stmt_busy(it->second) == 0) return it->second;
            owned = true;
        }
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const unsigned flags = owned ? 0 : SQLITE_PREPARE_PERSISTENT;
    const int rc = sqlite3_prepare_v3(db_, statement.text.data(), static_cast<int>(statement.text.size()), flags,
                                      &stmt, &tail);
    if (rc != SQLITE_OK) return fail(error_from(rc));
    if (stmt == nullptr) return fail(QueueError::Storage{"statement text holds no statement"});
    // Anything after the first statement would be silently ignored; refuse it instead.
    if (tail != nullptr && tail < statement.text.data() + statement.text.size() &&
        !only_whitespace_or_semicolons(std::string(tail, statement.text.data() + statement.text.size()).c_str())) {
        sqlite3_finalize(stmt);
        return fail(QueueError::Storage{"statement text holds more than one statement"});
    }
    if (!owned) {
        if (!statement.cacheable && varying_.size() >= kVaryingMax) drop_idle_varying();
        kept.emplace(statement.text, stmt);
    }
    return stmt;
}

void SqliteConnection::drop_idle_varying() {
    for (auto it = varying_.begin(); it != varying_.end();) {
        if (sqlite3_stmt_busy(it->second) != 0) {
            ++it;
            continue;
        }
        sqlite3_finalize(it->second);
        it = varying_.erase(it);
    }
}

Status SqliteConnection::bind_all(sqlite3_stmt* stmt, const sql::Statement& statement) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(statement.binds.size()))
        return fail(QueueError::Storage{fmt::format("statement expects {} parameters but {} were bound", expected,
                                                    statement.binds.size())});
    for (std::size_t i = 0; i < statement.binds.size(); ++i) {
        const sql::Bind& bind = statement.binds[i];
        const int index = static_cast<int>(i) + 1;
        if (bind.value && bind.value->index() != static_cast<std::size_t>(bind.type))
            return fail(QueueError::Storage{fmt::format("parameter {} holds a value of another type than it declares", index)});
        int rc = SQLITE_OK;
        switch (bind.type) {
            case sql::BindType::TextArray:
            case sql::BindType::Int4Array:
            case sql::BindType::Int8Array:
            case sql::BindType::BlobArray:
                // The renderer expands lists into one placeholder per element for SQLite.
                return fail(QueueError::Storage{fmt::format("parameter {}: SQLite takes no array parameters", index)});
            default:
                break;
        }
        if (!bind.value) {
            rc = sqlite3_bind_null(stmt, index);
        } else {
            switch (bind.type) {
                // Bound where they lie (SQLITE_STATIC): the statement outlives the step, and run() clears
                // the bindings before it lets go of the statement, so no copy of a payload is made here.
                case sql::BindType::Text: {
                    const auto& s = std::get<std::string>(*bind.value);
                    rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
                    break;
                }
                case sql::BindType::Blob: {
                    const auto b = std::get<sql::BlobBind>(*bind.value).bytes();
                    // A null data pointer would bind NULL; an empty blob must stay an empty blob.
                    rc = b.empty() ? sqlite3_bind_zeroblob(stmt, index, 0)
                                   : sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_STATIC);
                    break;
                }
                case sql::BindType::Int4: rc = sqlite3_bind_int64(stmt, index, std::get<std::int32_t>(*bind.value)); break;
                case sql::BindType::Int8: rc = sqlite3_bind_int64(stmt, index, std::get<std::int64_t>(*bind.value)); break;
                case sql::BindType::Float8: rc = sqlite3_bind_double(stmt, index, std::get<double>(*bind.value)); break;
                case sql::BindType::Bool: rc = sqlite3_bind_int64(stmt, index, std::get<bool>(*bind.value) ? 1 : 0); break;
                default: break;
            }
        }
        if (rc != SQLITE_OK) return fail(error_from(rc));
    }
    return {};
}

namespace {

sql::Row read_row(sqlite3_stmt* stmt, const std::shared_ptr<const std::vector<std::string>>& names) {
    const int n = sqlite3_column_count(stmt);
    sql::Row row;
    row.names = names;
    row.values.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
        switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER: row.values.emplace_back(std::int64_t{sqlite3_column_int64(stmt, c)}); break;
            case SQLITE_FLOAT: row.values.emplace_back(sqlite3_column_double(stmt, c)); break;
            case SQLITE_TEXT: {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
                const int len = sqlite3_column_bytes(stmt, c);
                row.values.emplace_back(std::string(p != nullptr ? p : "", static_cast<std::size_t>(len)));
                break;
            }
            case SQLITE_BLOB: {
                const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, c));
                const int len = sqlite3_column_bytes(stmt, c);
                row.values.emplace_back(p != nullptr ? sql::Blob(p, p + len) : sql::Blob{});
                break;
            }
            default: row.values.emplace_back(sql::Null{}); break;
        }
    }
    return row;
}

}  // namespace

Status SqliteConnection::step_all(sqlite3_stmt* stmt, const RowSink* on_row) {
    std::shared_ptr<const std::vector<std::string>> names;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return fail(error_from(rc));
        if (on_row == nullptr) continue;
        if (!names) {
            auto read = std::make_shared<std::vector<std::string>>();
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const char* name = sqlite3_column_name(stmt, c);
                read->emplace_back(name != nullptr ? name : "");
            }
            names = std::move(read);
        }
        auto more = (*on_row)(read_row(stmt, names));
        if (!more) return fail(std::move(more).error());
        if (!*more) return {};
    }
}

Result<std::int64_t> SqliteConnection::run(const sql::Statement& statement, const RowSink* on_row) {
    last_error_code_ = 0;
    bool owned = false;
    auto prepared = prepare(statement, owned);
    if (!prepared) return fail(std::move(prepared).error());
    sqlite3_stmt* stmt = *prepared;
    // Whatever happens: reset and unbind, so a cached statement never holds a read open or a stale
    // value; then pass the write gate on if this statement ended the connection's write.
    struct Cleanup {
        SqliteConnection* self;
        sqlite3_stmt* stmt;
        bool owned;
        bool gated = false;
        ~Cleanup() {
            if (owned) {
                sqlite3_finalize(stmt);
            } else {
                sqlite3_reset(stmt);
                sqlite3_clear_bindings(stmt);
            }
            if (gated) self->leave_gate_if_idle();
        }
    } cleanup{this, stmt, owned};
    if (holds_gate_ || (gate_ && sqlite3_get_autocommit(db_) != 0 && sqlite3_stmt_readonly(stmt) == 0)) {
        KESTRO_TRY(enter_gate());
        cleanup.gated = true;
    }
    KESTRO_TRY(bind_all(stmt, statement));
    KESTRO_TRY(step_all(stmt, on_row));
    // The change counter keeps the last writing statement's count; a read changed nothing.
    return sqlite3_stmt_readonly(stmt) != 0 ? std::int64_t{0} : static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Result<std::vector<sql::Row>> SqliteConnection::query(const sql::Statement& statement) {
    std::vector<sql::Row> rows;
    const RowSink collect = [&rows](sql::Row&& row) -> Result<bool> {
        rows.push_back(std::move(row));
        return true;
    };
    KESTRO_TRY(run(statement, &collect));
    return rows;
}

Status SqliteConnection::for_each_row(const sql::Statement& statement, const RowSink& on_row) {
    KESTRO_TRY(run(statement, &on_row));
    return {};
}

Result<std::int64_t> SqliteConnection::execute(const sql::Statement& statement) { return run(statement, nullptr); }

Status SqliteConnection::check_prepares(const sql::Statement& statement) {
    bool owned = false;
    auto prepared = prepare(statement, owned, false);  // owned: finalized below, never kept
    if (!prepared) return fail(std::move(prepared).error());
    const int expected = sqlite3_bind_parameter_count(*prepared);
    sqlite3_finalize(*prepared);
    if (expected != static_cast<int>(statement.binds.size()))
        return fail(QueueError::Storage{fmt::format("statement expects {} parameters but {} were bound", expected,
                                                    statement.binds.size())});
    return {};
}

// The transaction verbs run in every operation: like any fixed text they are prepared once per
// connection, not parsed again each time.
Status SqliteConnection::run_fixed(const char* text) {
    KESTRO_TRY(run(sql::Statement{text, {}, true}, nullptr));
    return {};
}

// Every transaction may write, so even a deferred one takes its turn at the gate before it starts:
// a write of another connection of this store between its reads and its first write would
// otherwise fail that write at once (its snapshot is stale), whatever the busy timeout.
Status SqliteConnection::begin_with(const char* verb) {
    if (!in_transaction()) KESTRO_TRY(enter_gate());  // inside one, SQLite refuses the BEGIN itself
    Status begun = run_fixed(verb);
    if (!begun) leave_gate_if_idle();  // the statement may have failed before it was run
    return begun;
}

Status SqliteConnection::begin() { return begin_with("BEGIN"); }
Status SqliteConnection::begin_immediate() { return begin_with("BEGIN IMMEDIATE"); }
Status SqliteConnection::begin_exclusive() { return begin_with("BEGIN EXCLUSIVE"); }

Status SqliteConnection::commit() { return run_fixed("COMMIT"); }
Status SqliteConnection::rollback() { return run_fixed("ROLLBACK"); }

bool SqliteConnection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

}  // namespace kestro::sqlite
