#pragma once
// One PostgreSQL connection over libpq: raw texts, bound statements with explicit parameter types
// in binary format, a per-connection cache of prepared statements, and the transaction verbs.
// Bound statements go out in libpq's pipeline mode, so that a BEGIN, the writes a transaction has
// deferred and the statement at hand (or the COMMIT) share one round trip.
// Used by one thread at a time (the pool hands it out); not copyable.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/value.hpp"
#include "core/util/connect_failure.hpp"

typedef struct pg_conn PGconn;      // NOLINT: libpq's own spelling
typedef struct pg_result PGresult;  // NOLINT

namespace kestro::postgres {

// Whether running `sql` may leave the session's search path changed: a SET or RESET of it, RESET ALL,
// DISCARD, or a SELECT whose set_config() names it (or takes the name from elsewhere).
bool may_change_search_path(std::string_view sql);

struct PgResultFree {
    void operator()(PGresult* result) const;
};
using PgResultPtr = std::unique_ptr<PGresult, PgResultFree>;

class PgConnection {
public:
    using Clock = std::chrono::steady_clock;

    // `conninfo` is a libpq connection string or a postgresql:// URI; a failure's text never shows its
    // password. Unless the string sets them itself, a connection has: client encoding UTF8; a connect
    // timeout of 10 s; TCP keepalives after 10 s idle, every 5 s, 3 unanswered probes ending it; and
    // the session settings of kSessionOptions (the string's own "options" come after them, so a
    // "-c name=value" there wins). The connect gives up at `deadline` too. A failure is lasting when
    // the server refused the login for good (authentication, unknown role or database, an invalid
    // setting) or the string itself is invalid. Server notices go to the log.
    static ConnectResult<PgConnection> connect(const std::string& conninfo,
                                               std::optional<Clock::time_point> deadline = std::nullopt);

    // Every statement is bounded: the server ends one that runs past statement_timeout, waits for a lock
    // at most lock_timeout, and ends a session idle inside a transaction (a client that stopped) after
    // idle_in_transaction_session_timeout.
    static constexpr std::string_view kSessionOptions =
        "-c TimeZone=UTC -c statement_timeout=60s -c lock_timeout=10s -c idle_in_transaction_session_timeout=60s";
    // A server that does not answer at all (stopped, or the path to it gone silent) is given this much
    // beyond the session's statement_timeout; the connection is then closed and the call fails.
    static constexpr std::chrono::milliseconds kAnswerGrace{5'000};

    // Statements with parameters whose text varies with their input (the multi-row inserts, one text
    // per row count) are prepared too while they fit: the most recently used kVaryingMax texts of at
    // most kVaryingTextMax bytes each. An evicted one is deallocated with the next statement sent outside
    // a transaction; while kVaryingMax wait for that, new texts go unprepared.
    static constexpr std::size_t kVaryingMax = 64;
    static constexpr std::size_t kVaryingTextMax = 16 * 1024;

    PgConnection(PgConnection&& other) noexcept;
    PgConnection& operator=(PgConnection&& other) noexcept;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection();

    // Runs a text without parameters (it may hold several statements); result rows are discarded.
    Status execute_raw(std::string_view sql);
    // The same without the answer window, for a statement the session runs with no statement_timeout
    // (a long index build): only the TCP keepalives end the wait for a server gone silent.
    Status execute_raw_unbounded(std::string_view sql);
    // Runs one statement with its binds ($1, $2, ...) and returns every row it produced.
    Result<std::vector<sql::Row>> query(const sql::Statement& statement);
    // Runs statements that do not depend on each other's results in one round trip, in order, and
    // returns the rows of each. The first failure among them is the answer.
    Result<std::vector<std::vector<sql::Row>>> query_all(std::span<const sql::Statement> statements);
    // Runs one statement and returns the number of rows it changed (0 for a command without a count).
    Result<std::int64_t> execute(const sql::Statement& statement);
    // Inside a transaction, a statement whose answer is only success or failure: it is sent with the
    // next statement, or with the COMMIT, in one round trip, and a failure of it is that call's
    // failure (the transaction is then rolled back as any failed one). Nothing is held back past a
    // commit: the COMMIT goes after it, in the same pipeline. Outside a transaction it runs at once.
    Status defer(sql::Statement statement);
    // Sends what waits to be sent (a BEGIN, deferred statements), so that a failure among them shows
    // here rather than with whatever comes next.
    Status flush();
    // Drops the deferred statements not sent yet.
    void discard_unsent() { deferred_.clear(); }
    // How many times something went to the server: a mark to tell whether a deferred statement went.
    std::uint64_t sends() const { return sends_; }
    // Has the server parse and plan `statement` with its bind types, without running it, and checks
    // that it takes exactly as many parameters as it binds.
    Status check_prepares(const sql::Statement& statement);

    // BEGIN is sent with the transaction's first statement; a transaction that sent nothing commits or
    // rolls back without a round trip.
    // The transaction verbs first refuse what the connection's state rules out, sending nothing:
    // "The transaction manager is broken" when that state cannot be known (the link is lost),
    // "Cannot perform this operation while a transaction is open" for BEGIN inside a transaction and
    // "Cannot perform this operation outside of a transaction" for COMMIT or ROLLBACK outside one.
    Status begin();
    Status commit();
    Status rollback();
    // Inside a transaction: runs `statement` and then the COMMIT in one round trip with whatever waits
    // to be sent, and returns the statement's rows once the commit went through. On a failure (of the
    // statement or of the commit) the transaction is either over or failed, to be rolled back as any
    // failed one.
    Result<std::vector<sql::Row>> query_and_commit(sql::Statement statement);

    // True while a transaction is open or failed, or when the connection's state cannot be known.
    // A connection handed back in this state must be discarded.
    bool in_transaction() const;
    // True when the connection to the server is lost.
    bool is_broken() const;
    // True when something waits unread on the socket of an idle connection: nothing is due then but a
    // server's last words before it closed the connection (a restart, an administrator's kill).
    bool has_unread_input() const;
    // How long a call waits with nothing from the server before it closes the connection and fails:
    // the session's statement_timeout plus kAnswerGrace; none when the session has no statement_timeout.
    std::optional<std::chrono::milliseconds> answer_window() const { return answer_window_; }
    // Whether the last statement failed (for whatever reason): the pool tests such a connection before
    // it hands it out again.
    bool last_call_failed() const { return failed_; }
    // SQLSTATE of the last failure on this connection ("" when the last call succeeded or the
    // failure did not come from the server), e.g. "23505" for a unique violation.
    const std::string& last_sqlstate() const { return last_sqlstate_; }
    PGconn* handle() const { return conn_; }
    // Closes the connection now: one whose session state could not be put back must not be reused.
    void disconnect() { close(); }

    // The schema this connection's search path is known to name ("" when unknown). Set by
    // set_search_path outside a transaction; any text that may change the search path forgets it.
    const std::string& schema_in_use() const { return schema_in_use_; }
    void set_schema_in_use(std::string schema) { schema_in_use_ = std::move(schema); }

private:
    explicit PgConnection(PGconn* conn) : conn_(conn) {}
    Result<std::int64_t> run(const sql::Statement& statement, std::vector<sql::Row>* rows);
    // Sends, in one pipeline, the unsent BEGIN, the deferred statements and `last`, and reads every
    // answer. Answers the results of `last`, in order, or the first failure among them all.
    Result<std::vector<PgResultPtr>> pipeline(std::span<const sql::Statement> last);
    bool has_unsent() const { return begin_unsent_ || !deferred_.empty(); }
    Status check_transaction_state(bool want_open) const;
    // Sends one command with `send` (a PQsend* call) and reads every result it yields; answers the
    // first failed one, or else the last. Waits are bounded by the answer window.
    template <class Send>
    Result<PgResultPtr> round_trip(Send&& send);
    // Runs `send` and answers QueueError::Storage unless the command succeeded.
    template <class Send>
    Result<PgResultPtr> command(Send&& send);
    Status flush_out();
    Result<PgResultPtr> next_result();
    // Waits for the socket to be ready for `events`; false once the answer window since the server was
    // last heard from has passed.
    bool await_socket(short events);
    // Asks the server to cancel the statement in progress (this thread's CallBound has passed), once per
    // round trip.
    void cancel_statement();
    // Closes the connection once a round trip that sent a cancel has read its answers: the cancel goes from
    // a thread of its own, and could otherwise land on a later statement of this connection.
    struct CloseIfCancelled {
        PgConnection& connection;
        ~CloseIfCancelled() {
            if (connection.cancel_sent_) connection.close();
        }
    };
    // The connection's own failure (lost, closed), from the client library's text.
    QueueError connection_error();
    // Gives up on a server that did not answer in time: closes the connection.
    QueueError abandon();
    void close();

    struct VaryingEntry {
        std::string name;
        std::uint64_t used = 0;
    };
    struct VaryingCache {
        std::unordered_map<std::string, VaryingEntry> entries;  // statement text -> prepared name
        std::vector<std::string> to_deallocate;                 // names evicted, still prepared
        std::uint64_t clock = 0;
    };
    // The name `text` is prepared under, marked used now; nullptr when it is not.
    const std::string* varying_name(const std::string& text);
    // Whether a new varying text may be prepared now.
    bool may_prepare_varying(const std::string& text) const;
    // Records `text` prepared under `name`, evicting the least recently used text beyond kVaryingMax.
    void add_varying(const std::string& text, const std::string& name);

    PGconn* conn_ = nullptr;
    VaryingCache varying_;
    std::unordered_map<std::string, std::string> prepared_;  // statement text -> prepared name
    std::uint64_t prepared_count_ = 0;                        // names handed out, some maybe never prepared
    std::vector<sql::Statement> deferred_;                    // sent with the next statement or COMMIT
    bool begin_unsent_ = false;                               // a transaction begun, its BEGIN not yet sent
    std::uint64_t sends_ = 0;
    std::string last_sqlstate_;
    std::string schema_in_use_;
    std::optional<std::chrono::milliseconds> answer_window_;
    Clock::time_point last_heard_{};
    bool cancel_sent_ = false;
    bool failed_ = false;
};

// Checks that `conninfo` parses as a connection string or URI, without connecting; QueueError::Config
// with the client library's reason (password masked) otherwise.
Status check_conninfo(const std::string& conninfo);

inline constexpr std::string_view kUniqueViolation = "23505";
inline constexpr std::string_view kDeadlockDetected = "40P01";

}  // namespace kestro::postgres
