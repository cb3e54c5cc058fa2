#pragma once
// One PostgreSQL connection over libpq: raw texts, bound statements with explicit parameter types
// in binary format, a per-connection cache of prepared statements, and the transaction verbs.
// Used by one thread at a time (the pool hands it out); not copyable.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/value.hpp"

typedef struct pg_conn PGconn;  // NOLINT: libpq's own spelling

namespace kestro::postgres {

class PgConnection {
public:
    // `conninfo` is a libpq connection string or a postgresql:// URI; a failure's text never shows its
    // password. Client encoding UTF8, time zone UTC and a connect timeout of 10 s apply unless the
    // string sets them itself. Server notices go to the log.
    static Result<PgConnection> connect(const std::string& conninfo);

    PgConnection(PgConnection&& other) noexcept;
    PgConnection& operator=(PgConnection&& other) noexcept;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;
    ~PgConnection();

    // Runs a text without parameters (it may hold several statements); result rows are discarded.
    Status execute_raw(std::string_view sql);
    // Runs one statement with its binds ($1, $2, ...) and returns every row it produced.
    Result<std::vector<sql::Row>> query(const sql::Statement& statement);
    // Runs one statement and returns the number of rows it changed (0 for a command without a count).
    Result<std::int64_t> execute(const sql::Statement& statement);
    // Has the server parse and plan `statement` with its bind types, without running it, and checks
    // that it takes exactly as many parameters as it binds.
    Status check_prepares(const sql::Statement& statement);

    // The transaction verbs first refuse what the connection's state rules out, sending nothing:
    // "The transaction manager is broken" when that state cannot be known (the link is lost),
    // "Cannot perform this operation while a transaction is open" for BEGIN inside a transaction and
    // "Cannot perform this operation outside of a transaction" for COMMIT or ROLLBACK outside one.
    Status begin();
    Status commit();
    Status rollback();

    // True while a transaction is open or failed, or when the connection's state cannot be known.
    // A connection handed back in this state must be discarded.
    bool in_transaction() const;
    // True when the connection to the server is lost.
    bool is_broken() const;
    // SQLSTATE of the last failure on this connection ("" when the last call succeeded or the
    // failure did not come from the server), e.g. "23505" for a unique violation.
    const std::string& last_sqlstate() const { return last_sqlstate_; }
    PGconn* handle() const { return conn_; }

    // The schema this connection's search path is known to name ("" when unknown). Set by
    // set_search_path outside a transaction; any text that may change the search path forgets it.
    const std::string& schema_in_use() const { return schema_in_use_; }
    void set_schema_in_use(std::string schema) { schema_in_use_ = std::move(schema); }

private:
    explicit PgConnection(PGconn* conn) : conn_(conn) {}
    Result<std::int64_t> run(const sql::Statement& statement, std::vector<sql::Row>* rows);
    Status check_transaction_state(bool want_open) const;
    void close();

    PGconn* conn_ = nullptr;
    std::unordered_map<std::string, std::string> prepared_;  // statement text -> prepared name
    std::string last_sqlstate_;
    std::string schema_in_use_;
};

// Checks that `conninfo` parses as a connection string or URI, without connecting; QueueError::Config
// with the client library's reason (password masked) otherwise.
Status check_conninfo(const std::string& conninfo);

inline constexpr std::string_view kUniqueViolation = "23505";

}  // namespace kestro::postgres
