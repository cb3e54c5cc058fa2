#include "core/storage/postgres/pg_connection.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/storage/postgres/pg_binary.hpp"
#include "core/util/log.hpp"

namespace kestro::postgres {

namespace {

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

std::string trimmed(const char* text) {
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// What of the connection string must never be shown: the password as the library reads it (a
// "password" keyword, the URI's "password" parameter or its user information), and, for a URI, the
// raw text between the user name and the last '@' of the authority. The second covers a password
// written with an unescaped '@', which the library splits into a short password and a host name it
// then repeats in its messages, and URIs the library cannot parse at all.
std::vector<std::string> secrets_of(const std::string& conninfo) {
    std::vector<std::string> secrets;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error != nullptr) PQfreemem(error);
    if (options != nullptr) {
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
            if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0')
                secrets.emplace_back(o->val);
        PQconninfoFree(options);
    }
    const auto scheme = conninfo.find("://");
    if (scheme != std::string::npos) {
        const auto authority_end = conninfo.find_first_of("/?", scheme + 3);
        const auto authority = conninfo.substr(scheme + 3, authority_end == std::string::npos
                                                               ? std::string::npos
                                                               : authority_end - scheme - 3);
        const auto at = authority.rfind('@');
        const auto colon = authority.find(':');
        if (at != std::string::npos && colon != std::string::npos && colon < at && at > colon + 1) {
            const auto raw = authority.substr(colon + 1, at - colon - 1);
            secrets.push_back(raw);
            // Each '@'-separated piece too: the library shows the part after an '@' as a host name.
            for (std::size_t from = 0, to = 0; from < raw.size(); from = to + 1) {
                to = std::min(raw.find('@', from), raw.size());
                if (to > from && to - from < raw.size()) secrets.push_back(raw.substr(from, to - from));
            }
        }
    }
    // The longest first, so a secret inside another is not left half shown.
    std::ranges::sort(secrets, [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return secrets;
}

// `text` with every copy of each secret masked; libpq repeats parts of a bad connection string in
// its messages, and those may hold the password.
std::string masked(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets)
        for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
            text.replace(pos, secret.size(), "***");
    return text;
}

void log_notice(void*, const char* message) {
    LOG_DEBUG(log::kStorage, "postgres notice: {}", trimmed(message));
}

}  // namespace

Status check_conninfo(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (options != nullptr) {
        PQconninfoFree(options);
        return {};
    }
    std::string message = error != nullptr ? trimmed(error) : "out of memory";
    if (error != nullptr) PQfreemem(error);
    return fail(QueueError::Config{"invalid db_url: " + masked(std::move(message), secrets_of(conninfo))});
}

Result<PgConnection> PgConnection::connect(const std::string& conninfo) {
    // Keywords before "dbname" are defaults: the expanded connection string overrides them.
    // A server that never answers must not hold a caller for ever: 10 s per attempt unless the string
    // says otherwise.
    const char* keywords[] = {"client_encoding", "options", "connect_timeout", "dbname", nullptr};
    const char* values[] = {"UTF8", "-c TimeZone=UTC", "10", conninfo.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    if (conn == nullptr) return fail(QueueError::Storage{"out of memory while connecting to PostgreSQL"});
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = masked(trimmed(PQerrorMessage(conn)), secrets_of(conninfo));
        PQfinish(conn);
        return fail(QueueError::Storage{std::move(message)});
    }
    PQsetNoticeProcessor(conn, log_notice, nullptr);
    return PgConnection(conn);
}

PgConnection::PgConnection(PgConnection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      prepared_(std::move(other.prepared_)),
      last_sqlstate_(std::move(other.last_sqlstate_)),
      schema_in_use_(std::exchange(other.schema_in_use_, {})) {
    other.prepared_.clear();
}

PgConnection& PgConnection::operator=(PgConnection&& other) noexcept {
    if (this != &other) {
        close();
        conn_ = std::exchange(other.conn_, nullptr);
        prepared_ = std::move(other.prepared_);
        other.prepared_.clear();
        last_sqlstate_ = std::move(other.last_sqlstate_);
        schema_in_use_ = std::exchange(other.schema_in_use_, {});
    }
    return *this;
}

PgConnection::~PgConnection() { close(); }

void PgConnection::close() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    prepared_.clear();
    schema_in_use_.clear();
}

namespace {

bool iequals_prefix(std::string_view text, std::string_view word) {
    return text.size() >= word.size() &&
           std::equal(word.begin(), word.end(), text.begin(),
                      [](char w, char t) { return w == std::tolower(static_cast<unsigned char>(t)); });
}

// Whether `sql` may change the session's search path (SET, RESET, DISCARD, or a SELECT calling
// set_config); a false positive only costs one more SET at the next checkout. Only the leading word
// is read for the store's own statements, so large batch texts are not scanned.
bool may_change_search_path(std::string_view sql) {
    const auto start = sql.find_first_not_of(" \t\r\n(");
    if (start == std::string_view::npos) return false;
    const std::string_view text = sql.substr(start);
    if (iequals_prefix(text, "set") || iequals_prefix(text, "reset") || iequals_prefix(text, "discard")) return true;
    if (!iequals_prefix(text, "select")) return false;
    static constexpr std::string_view kCall = "set_config";
    return std::search(text.begin(), text.end(), kCall.begin(), kCall.end(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           }) != text.end();
}

// The server's primary message when there is one, else the client library's text.
QueueError result_error(PGconn* conn, const PGresult* result, std::string& sqlstate) {
    sqlstate.clear();
    if (result != nullptr) {
        if (const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE)) sqlstate = state;
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY)) return QueueError::Storage{primary};
    }
    std::string message = trimmed(PQerrorMessage(conn));
    if (message.empty()) message = "unknown PostgreSQL error";
    return QueueError::Storage{std::move(message)};
}

bool succeeded(const PGresult* result) {
    if (result == nullptr) return false;
    const auto status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

}  // namespace

Status PgConnection::execute_raw(std::string_view sql) {
    last_sqlstate_.clear();
    if (!schema_in_use_.empty() && may_change_search_path(sql)) schema_in_use_.clear();
    const std::string text(sql);
    ResultPtr result(PQexec(conn_, text.c_str()));
    // PQexec keeps only the last result of a multi-statement text; an earlier failure stops the text
    // and is what that last result reports.
    if (!succeeded(result.get())) return fail(result_error(conn_, result.get(), last_sqlstate_));
    return {};
}

Result<std::int64_t> PgConnection::run(const sql::Statement& statement, std::vector<sql::Row>* rows) {
    last_sqlstate_.clear();
    if (!schema_in_use_.empty() && may_change_search_path(statement.text)) schema_in_use_.clear();
    const std::size_t n = statement.binds.size();
    std::vector<Oid> types(n);
    std::vector<std::string> buffers(n);
    std::vector<const char*> values(n, nullptr);
    std::vector<int> lengths(n, 0);
    std::vector<int> formats(n, 1);
    for (std::size_t i = 0; i < n; ++i) {
        const sql::Bind& bind = statement.binds[i];
        types[i] = bind_type_oid(bind.type);
        if (!bind.value) continue;
        if (bind.value->index() != static_cast<std::size_t>(bind.type))
            return fail(QueueError::Storage{fmt::format("parameter {} holds a value of another type than it declares", i + 1)});
        buffers[i] = encode_bind_value(bind);
        values[i] = buffers[i].data();
        lengths[i] = static_cast<int>(buffers[i].size());
    }
    const int count = static_cast<int>(n);
    ResultPtr result;
    if (statement.cacheable) {
        auto it = prepared_.find(statement.text);
        if (it == prepared_.end()) {
            std::string name = fmt::format("kestro_{}", prepared_.size() + 1);
            ResultPtr prepared(PQprepare(conn_, name.c_str(), statement.text.c_str(), count, types.data()));
            if (!succeeded(prepared.get())) return fail(result_error(conn_, prepared.get(), last_sqlstate_));
            it = prepared_.emplace(statement.text, std::move(name)).first;
        }
        result.reset(PQexecPrepared(conn_, it->second.c_str(), count, values.data(), lengths.data(), formats.data(), 1));
    } else {
        result.reset(PQexecParams(conn_, statement.text.c_str(), count, types.data(), values.data(), lengths.data(),
                                  formats.data(), 1));
    }
    if (!succeeded(result.get())) return fail(result_error(conn_, result.get(), last_sqlstate_));
    PGresult* r = result.get();
    if (rows != nullptr && PQresultStatus(r) == PGRES_TUPLES_OK) {
        const int nrows = PQntuples(r);
        const int ncols = PQnfields(r);
        rows->reserve(rows->size() + static_cast<std::size_t>(nrows));
        std::shared_ptr<std::vector<std::string>> names;
        if (nrows > 0) {
            names = std::make_shared<std::vector<std::string>>();
            for (int col = 0; col < ncols; ++col) names->emplace_back(PQfname(r, col));
        }
        for (int row = 0; row < nrows; ++row) {
            sql::Row out;
            out.names = names;
            out.values.reserve(static_cast<std::size_t>(ncols));
            for (int col = 0; col < ncols; ++col) {
                if (PQgetisnull(r, row, col)) {
                    out.values.emplace_back(sql::Null{});
                    continue;
                }
                auto value = decode_value(PQftype(r, col),
                                          std::string_view(PQgetvalue(r, row, col),
                                                           static_cast<std::size_t>(PQgetlength(r, row, col))));
                if (!value) {
                    return fail(QueueError::Storage{
                        fmt::format("column '{}': {}", PQfname(r, col), value.error().get<QueueError::Storage>()->message)});
                }
                out.values.push_back(std::move(*value));
            }
            rows->push_back(std::move(out));
        }
    }
    std::int64_t changed = 0;
    const char* tuples = PQcmdTuples(r);
    if (tuples != nullptr && *tuples != '\0') std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), changed);
    return changed;
}

Result<std::vector<sql::Row>> PgConnection::query(const sql::Statement& statement) {
    std::vector<sql::Row> rows;
    KESTRO_TRY(run(statement, &rows));
    return rows;
}

Result<std::int64_t> PgConnection::execute(const sql::Statement& statement) { return run(statement, nullptr); }

Status PgConnection::check_prepares(const sql::Statement& statement) {
    last_sqlstate_.clear();
    std::vector<Oid> types;
    types.reserve(statement.binds.size());
    for (const sql::Bind& bind : statement.binds) types.push_back(bind_type_oid(bind.type));
    const std::string name = "kestro_check";
    ResultPtr prepared(PQprepare(conn_, name.c_str(), statement.text.c_str(), static_cast<int>(types.size()),
                                 types.data()));
    if (!succeeded(prepared.get())) return fail(result_error(conn_, prepared.get(), last_sqlstate_));
    ResultPtr described(PQdescribePrepared(conn_, name.c_str()));
    const int expected = succeeded(described.get()) ? PQnparams(described.get()) : -1;
    ResultPtr dropped(PQexec(conn_, "DEALLOCATE kestro_check"));
    if (expected != static_cast<int>(statement.binds.size()))
        return fail(QueueError::Storage{fmt::format("statement expects {} parameters but {} were bound", expected,
                                                    statement.binds.size())});
    return {};
}

Status PgConnection::check_transaction_state(bool want_open) const {
    const PGTransactionStatusType state =
        is_broken() ? PQTRANS_UNKNOWN : PQtransactionStatus(conn_);
    if (state == PQTRANS_UNKNOWN || state == PQTRANS_ACTIVE)
        return fail(QueueError::Storage{"The transaction manager is broken"});
    const bool open = state != PQTRANS_IDLE;
    if (open && !want_open) return fail(QueueError::Storage{"Cannot perform this operation while a transaction is open"});
    if (!open && want_open) return fail(QueueError::Storage{"Cannot perform this operation outside of a transaction"});
    return {};
}

Status PgConnection::begin() {
    KESTRO_TRY(check_transaction_state(false));
    return execute_raw("BEGIN");
}
Status PgConnection::commit() {
    KESTRO_TRY(check_transaction_state(true));
    last_sqlstate_.clear();
    ResultPtr result(PQexec(conn_, "COMMIT"));
    if (!succeeded(result.get())) return fail(result_error(conn_, result.get(), last_sqlstate_));
    // The server answers COMMIT of an aborted transaction with a rollback and no error.
    if (std::string_view(PQcmdStatus(result.get())) == "ROLLBACK")
        return fail(QueueError::Storage{"transaction was rolled back by the server instead of committed"});
    return {};
}
Status PgConnection::rollback() {
    KESTRO_TRY(check_transaction_state(true));
    return execute_raw("ROLLBACK");
}

bool PgConnection::in_transaction() const {
    return conn_ == nullptr || PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

bool PgConnection::is_broken() const { return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }

}  // namespace kestro::postgres
