#include "core/storage/postgres/pg_connection.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/storage/postgres/pg_binary.hpp"
#include "core/util/call_bound.hpp"
#include "core/util/lost_answer.hpp"
#include "core/util/log.hpp"

namespace kestro::postgres {

namespace {

using ResultPtr = PgResultPtr;

std::string trimmed(const char* text) {
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// What of the connection string must never be shown: the password as the library reads it (a
// "password" keyword, the URI's "password" parameter or its user information), and, for anything
// shaped like a URI, the raw text between the user name and the last '@' of the authority. The second covers a password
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
    // The authority starts after the scheme and its slashes, however many there are, or after the first
    // "//" of a URI whose scheme lost its ':' ("postgresql//user:pw@host"): the library reads such a
    // string as key=value pairs and echoes it whole in its complaint.
    std::size_t from = std::string::npos;
    for (const std::string_view scheme : {"postgresql:", "postgres:"})
        if (from == std::string::npos && conninfo.starts_with(scheme)) from = conninfo.find_first_not_of('/', scheme.size());
    if (const auto slashes = conninfo.find("//"); from == std::string::npos && slashes != std::string::npos)
        from = slashes + 2;
    if (from != std::string::npos) {
        const auto authority_end = conninfo.find_first_of("/?", from);
        const auto authority =
            conninfo.substr(from, authority_end == std::string::npos ? std::string::npos : authority_end - from);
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

namespace {

// The value of `keyword` in `conninfo` ("" when it has none or does not parse).
std::string option_of(const std::string& conninfo, std::string_view keyword) {
    std::string value;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error != nullptr) PQfreemem(error);
    if (options == nullptr) return value;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
        if (keyword == o->keyword && o->val != nullptr) value = o->val;
    PQconninfoFree(options);
    return value;
}

// The session options sent: ours, then the connection string's own (or PGOPTIONS, which the library
// would have used without ours), so that a setting given there wins.
std::string session_options(const std::string& conninfo) {
    std::string options(PgConnection::kSessionOptions);
    std::string own = option_of(conninfo, "options");
    if (own.empty()) {
        const char* env = std::getenv("PGOPTIONS");
        if (env != nullptr) own = env;
    }
    if (!own.empty()) options += " " + own;
    return options;
}

constexpr auto kNoLimit = PgConnection::Clock::time_point::max();

// Waits until `fd` is ready for `events` or `limit` (kNoLimit: none) has passed; false then.
bool wait_fd(int fd, short events, PgConnection::Clock::time_point limit) {
    for (;;) {
        int timeout = -1;
        if (limit != kNoLimit) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - PgConnection::Clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
        }
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, timeout);
        if (ready > 0) return true;
        if (ready == 0) return false;
        // Anything but an interruption is the library's to find on its next read or write.
        if (errno != EINTR) return true;
    }
}

// wait_fd, looking at the thread's CallBound meanwhile: false at `limit`, or once that bound has passed.
bool wait_fd_bounded(int fd, short events, PgConnection::Clock::time_point limit) {
    for (;;) {
        const auto look = CallBound::look_by(limit);
        if (wait_fd(fd, events, look)) return true;
        if (look >= limit || CallBound::passed()) return false;
    }
}

bool is_code_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// SQLSTATE classes of a refused connection that waiting can mend: connection exception, insufficient
// resources (too many clients), operator intervention (starting up, shutting down), system and
// internal errors.
bool is_passing_class(std::string_view code) {
    for (std::string_view cls : {"08", "53", "57", "58", "XX"})
        if (code.starts_with(cls)) return true;
    return false;
}

struct Refusal {
    std::string text;     // as the library writes it without the verbose additions
    bool lasting = false;  // the server refused, and for a reason waiting cannot mend
};

// A failed connect's text, asked for in verbose form so that each refusal by the server carries its
// SQLSTATE ("FATAL:  28P01: password authentication failed ..."): the codes decide whether the failure
// is lasting; the text is given back as the library writes it by default (no code, no LOCATION line).
Refusal read_refusal(const std::string& verbose) {
    Refusal out;
    bool any = false, passing = false;
    std::string text;
    for (std::size_t i = 0; i < verbose.size();) {
        // "<severity>:  XXXXX: " -> "<severity>:  "
        if (verbose.compare(i, 3, ":  ") == 0 && i + 10 <= verbose.size() &&
            std::all_of(verbose.begin() + static_cast<std::ptrdiff_t>(i + 3),
                        verbose.begin() + static_cast<std::ptrdiff_t>(i + 8), is_code_char) &&
            verbose.compare(i + 8, 2, ": ") == 0) {
            const std::string_view code(verbose.data() + i + 3, 5);
            any = true;
            passing = passing || is_passing_class(code);
            text += ":  ";
            i += 10;
            continue;
        }
        text += verbose[i++];
    }
    // Drop the LOCATION lines.
    std::string kept;
    bool first = true;
    for (std::size_t line = 0; line <= text.size();) {
        auto end = text.find('\n', line);
        if (end == std::string::npos) end = text.size();
        const std::string_view piece(text.data() + line, end - line);
        if (!piece.starts_with("LOCATION:  ")) {
            if (!first) kept += '\n';
            kept += piece;
            first = false;
        }
        line = end + 1;
    }
    out.text = trimmed(kept.c_str());
    out.lasting = any && !passing;
    return out;
}

// libpq's connect_timeout as it reads it (seconds; none when 0 or unset, 2 at least otherwise).
std::optional<std::chrono::seconds> connect_timeout_of(PGconn* conn) {
    std::optional<std::chrono::seconds> timeout;
    PQconninfoOption* options = PQconninfo(conn);
    if (options == nullptr) return timeout;
    for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) != "connect_timeout" || o->val == nullptr) continue;
        int seconds = 0;
        const std::string_view v(o->val);
        if (std::from_chars(v.data(), v.data() + v.size(), seconds).ec == std::errc{} && seconds > 0)
            timeout = std::chrono::seconds(std::max(seconds, 2));
    }
    PQconninfoFree(options);
    return timeout;
}

// Whether the library's text reports an attempt to reach a server (its name, its socket) rather than a
// connection string it refused. The library gives no code for these, only its words, read here as it
// writes them in the C locale (a process that sets another message locale gets them translated, and
// such a failure is then taken as lasting).
bool names_a_server_attempt(std::string_view text) {
    for (std::string_view words : {"connection to server", "could not translate host name", "could not create socket"})
        if (text.find(words) != std::string_view::npos) return true;
    return false;
}

struct ConnFinish {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};

}  // namespace

void PgResultFree::operator()(PGresult* result) const { PQclear(result); }

ConnectResult<PgConnection> PgConnection::connect(const std::string& conninfo, std::optional<Clock::time_point> deadline) {
    const auto secrets = secrets_of(conninfo);
    // Keywords before "dbname" are defaults the expanded connection string overrides; "options" after
    // it holds the string's own options behind ours.
    const std::string options = session_options(conninfo);
    const char* keywords[] = {"client_encoding", "connect_timeout",    "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "dbname",            "options",         nullptr};
    const char* values[] = {"UTF8", "10", "10", "5", "3", conninfo.c_str(), options.c_str(), nullptr};
    std::unique_ptr<PGconn, ConnFinish> conn(PQconnectStartParams(keywords, values, 1));
    if (!conn) return connect_failed(QueueError::Storage{"out of memory while connecting to PostgreSQL"}, false);
    // Failed before waiting for anything: an invalid option or port (lasting), or a host name that does
    // not resolve yet or a socket that refused at once (a server still to come).
    if (PQstatus(conn.get()) == CONNECTION_BAD) {
        std::string text = trimmed(PQerrorMessage(conn.get()));
        return connect_failed(QueueError::Storage{masked(text, secrets)}, !names_a_server_attempt(text));
    }
    PQsetErrorVerbosity(conn.get(), PQERRORS_VERBOSE);

    auto limit = deadline.value_or(kNoLimit);
    if (const auto timeout = connect_timeout_of(conn.get())) limit = std::min(limit, Clock::now() + *timeout);
    for (PostgresPollingStatusType polled = PGRES_POLLING_WRITING; polled != PGRES_POLLING_OK;) {
        if (polled == PGRES_POLLING_FAILED) {
            Refusal refusal = read_refusal(trimmed(PQerrorMessage(conn.get())));
            const bool lasting = refusal.lasting || PQconnectionNeedsPassword(conn.get()) != 0;
            return connect_failed(QueueError::Storage{masked(std::move(refusal.text), secrets)}, lasting);
        }
        const int fd = PQsocket(conn.get());
        if (fd >= 0 && !wait_fd_bounded(fd, polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, limit)) {
            const char* host = PQhost(conn.get());
            const char* port = PQport(conn.get());
            return connect_failed(
                QueueError::Storage{masked(fmt::format("connection to server at \"{}\", port {} failed: timeout expired",
                                                       host != nullptr ? host : "", port != nullptr ? port : ""),
                                           secrets)},
                false);
        }
        polled = PQconnectPoll(conn.get());
    }
    PQsetErrorVerbosity(conn.get(), PQERRORS_DEFAULT);
    PQsetNoticeProcessor(conn.get(), log_notice, nullptr);
    // Non-blocking, so that every wait for the server is ours and bounded.
    if (PQsetnonblocking(conn.get(), 1) != 0)
        return connect_failed(QueueError::Storage{trimmed(PQerrorMessage(conn.get()))}, false);

    PgConnection connection(conn.release());
    // The session's statement_timeout (ours, or the one the connection string set) decides how long a
    // call waits for an answer; this first call has what is left of the connect's time.
    if (limit != kNoLimit) connection.answer_window_ = std::chrono::ceil<std::chrono::milliseconds>(limit - Clock::now());
    auto rows = connection.query(
        sql::Statement{"SELECT setting::int8 FROM pg_settings WHERE name = 'statement_timeout'", {}, false});
    if (!rows) return connect_failed(std::move(rows).error(), false);
    const std::int64_t* timeout_ms =
        rows->empty() || rows->front().values.empty() ? nullptr : std::get_if<std::int64_t>(&rows->front().values[0]);
    if (timeout_ms != nullptr && *timeout_ms > 0) connection.answer_window_ = std::chrono::milliseconds(*timeout_ms) + kAnswerGrace;
    else connection.answer_window_.reset();
    return connection;
}

PgConnection::PgConnection(PgConnection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      varying_(std::exchange(other.varying_, {})),
      prepared_(std::move(other.prepared_)),
      prepared_count_(other.prepared_count_),
      deferred_(std::move(other.deferred_)),
      begin_unsent_(std::exchange(other.begin_unsent_, false)),
      sends_(other.sends_),
      last_sqlstate_(std::move(other.last_sqlstate_)),
      schema_in_use_(std::exchange(other.schema_in_use_, {})),
      answer_window_(other.answer_window_),
      last_heard_(other.last_heard_),
      failed_(other.failed_) {
    other.prepared_.clear();
    other.deferred_.clear();
}

PgConnection& PgConnection::operator=(PgConnection&& other) noexcept {
    if (this != &other) {
        close();
        conn_ = std::exchange(other.conn_, nullptr);
        varying_ = std::exchange(other.varying_, {});
        prepared_ = std::move(other.prepared_);
        other.prepared_.clear();
        prepared_count_ = other.prepared_count_;
        deferred_ = std::move(other.deferred_);
        other.deferred_.clear();
        begin_unsent_ = std::exchange(other.begin_unsent_, false);
        sends_ = other.sends_;
        last_sqlstate_ = std::move(other.last_sqlstate_);
        schema_in_use_ = std::exchange(other.schema_in_use_, {});
        answer_window_ = other.answer_window_;
        last_heard_ = other.last_heard_;
        failed_ = other.failed_;
    }
    return *this;
}

PgConnection::~PgConnection() { close(); }

void PgConnection::close() {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = nullptr;
    prepared_.clear();
    varying_ = {};
    deferred_.clear();
    begin_unsent_ = false;
    schema_in_use_.clear();
}

// A false positive only costs one more SET at the next checkout; a statement that names another
// setting (the claim select's planner settings) must not cost it on every take. Only the leading words
// are read of the store's own statements, so large batch texts are not scanned.
bool may_change_search_path(std::string_view sql) {
    const auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
    std::string_view text = sql;
    // The next word (letters, digits, underscores, or a double-quoted name), lower-cased, and `text` past it.
    const auto next_word = [&] {
        while (!text.empty() && (is_space(text.front()) || text.front() == '(')) text.remove_prefix(1);
        std::string word;
        if (!text.empty() && text.front() == '"') {
            const auto end = text.find('"', 1);
            word = std::string(text.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        } else {
            while (!text.empty() && (std::isalnum(static_cast<unsigned char>(text.front())) != 0 || text.front() == '_')) {
                word += text.front();
                text.remove_prefix(1);
            }
        }
        for (auto& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return word;
    };
    const std::string verb = next_word();
    if (verb == "discard") return true;
    if (verb == "reset") {
        const std::string name = next_word();
        return name == "search_path" || name == "all";
    }
    if (verb == "set") {
        std::string name = next_word();
        if (name == "session" || name == "local") name = next_word();
        return name == "search_path" || name == "schema";
    }
    if (verb != "select") return false;
    // set_config(name, ...): the search path when it names it, or when the name is not written out.
    static constexpr std::string_view kCall = "set_config";
    const auto lowered_eq = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
    for (auto at = std::search(sql.begin(), sql.end(), kCall.begin(), kCall.end(), lowered_eq); at != sql.end();
         at = std::search(at + 1, sql.end(), kCall.begin(), kCall.end(), lowered_eq)) {
        std::string_view rest(at + kCall.size(), sql.end());
        while (!rest.empty() && (is_space(rest.front()) || rest.front() == '(')) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '\'') return true;
        static constexpr std::string_view kPath = "'search_path'";
        if (rest.size() >= kPath.size() &&
            std::equal(kPath.begin(), kPath.end(), rest.begin(), [](char p, char r) {
                return p == std::tolower(static_cast<unsigned char>(r));
            }))
            return true;
    }
    return false;
}

namespace {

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

bool PgConnection::await_socket(short events) {
    const auto limit = answer_window_ ? last_heard_ + *answer_window_ : kNoLimit;
    for (;;) {
        // Once the thread's CallBound has passed, the statement is cancelled, and its answer (the cancel's
        // error, or what it answered first: a commit already made) is waited for within the window as any.
        const auto look = cancel_sent_ ? limit : CallBound::look_by(limit);
        if (wait_fd(PQsocket(conn_), events, look)) break;
        if (look >= limit) return false;
        if (CallBound::passed()) cancel_statement();
    }
    last_heard_ = Clock::now();
    return true;
}

void PgConnection::cancel_statement() {
    cancel_sent_ = true;
    PGcancel* cancel = PQgetCancel(conn_);
    if (cancel == nullptr) return;
    // Sent from a thread of its own, let go: libpq's cancel opens a connection of its own and waits, without
    // a bound, for the server to close it, and a server that has frozen would hold the caller for as long.
    // The caller goes on waiting for the answer within its window, as without the cancel.
    try {
        std::thread([cancel] {
            pthread_setname_np(pthread_self(), "kestro-pg-cancel");
            // A cancel that fails leaves the statement to its own bounds; nothing is logged from here, as the
            // thread may outlive the interpreter.
            char error[256] = {};
            (void)PQcancel(cancel, error, sizeof error);
            PQfreeCancel(cancel);
        }).detach();
    } catch (const std::system_error& e) {
        LOG_WARN(log::kStorage, "could not cancel a PostgreSQL statement given up: {}", e.what());
        PQfreeCancel(cancel);
    }
}

QueueError PgConnection::connection_error() {
    last_sqlstate_.clear();
    std::string message = conn_ != nullptr ? trimmed(PQerrorMessage(conn_)) : "";
    if (message.empty()) message = "connection to the PostgreSQL server is closed";
    return QueueError::Storage{std::move(message)};
}

QueueError PgConnection::abandon() {
    const auto window = answer_window_.value_or(std::chrono::milliseconds(0));
    // A non-blocking connection's close does not wait for the server; the server ends the session (and
    // rolls back its transaction) once it notices.
    close();
    last_sqlstate_.clear();
    return QueueError::Storage{
        fmt::format("no answer from the PostgreSQL server within {} ms; the connection was closed", window.count())};
}

// The connection failing while a request goes out or its answer comes back: what the server got of it may
// have been applied (a commit), its answer is lost.
Status PgConnection::flush_out() {
    for (;;) {
        const int left = PQflush(conn_);
        if (left == 0) return {};
        if (left < 0) {
            LostAnswers::note();
            return fail(connection_error());
        }
        // Read, too: a server that answers while we still send must not block us both.
        if (!await_socket(POLLOUT | POLLIN)) {
            LostAnswers::note();
            return fail(abandon());
        }
        if (PQconsumeInput(conn_) == 0) {
            LostAnswers::note();
            return fail(connection_error());
        }
    }
}

Result<ResultPtr> PgConnection::next_result() {
    while (PQisBusy(conn_) != 0) {
        if (!await_socket(POLLIN)) {
            LostAnswers::note();
            return fail(abandon());
        }
        if (PQconsumeInput(conn_) == 0) {
            LostAnswers::note();
            return fail(connection_error());
        }
    }
    return ResultPtr(PQgetResult(conn_));
}

template <class Send>
Result<ResultPtr> PgConnection::round_trip(Send&& send) {
    last_sqlstate_.clear();
    if (conn_ == nullptr) return fail(connection_error());
    last_heard_ = Clock::now();
    cancel_sent_ = false;
    const CloseIfCancelled closing{*this};
    ++sends_;
    if (send(conn_) == 0) return fail(connection_error());
    KESTRO_TRY(flush_out());
    ResultPtr kept;
    for (;;) {
        auto next = next_result();
        if (!next) return std::unexpected(std::move(next).error());
        if (!*next) break;
        // A text of several statements stops at its first failure, which is the one kept.
        if (!kept || succeeded(kept.get())) kept = std::move(*next);
    }
    return kept;
}

template <class Send>
Result<ResultPtr> PgConnection::command(Send&& send) {
    auto result = round_trip(std::forward<Send>(send));
    if (result && !succeeded(result->get())) result = fail(result_error(conn_, result->get(), last_sqlstate_));
    failed_ = !result;
    return result;
}

Status PgConnection::execute_raw(std::string_view sql) {
    // A text may hold several statements, which a pipeline cannot carry: what waits goes first.
    KESTRO_TRY(flush());
    if (!schema_in_use_.empty() && may_change_search_path(sql)) schema_in_use_.clear();
    const std::string text(sql);
    KESTRO_TRY(command([&](PGconn* c) { return PQsendQuery(c, text.c_str()); }));
    return {};
}

Status PgConnection::execute_raw_unbounded(std::string_view sql) {
    const auto window = std::exchange(answer_window_, std::nullopt);
    Status done = execute_raw(sql);
    answer_window_ = window;
    return done;
}

namespace {

// A statement's parameters as libpq takes them: explicit types, binary values.
struct EncodedBinds {
    std::vector<Oid> types;
    std::vector<std::string> buffers;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    int count() const { return static_cast<int>(types.size()); }
};

Result<EncodedBinds> encode_binds(const sql::Statement& statement) {
    const std::size_t n = statement.binds.size();
    EncodedBinds out{std::vector<Oid>(n), std::vector<std::string>(n), std::vector<const char*>(n, nullptr),
                     std::vector<int>(n, 0), std::vector<int>(n, 1)};
    for (std::size_t i = 0; i < n; ++i) {
        const sql::Bind& bind = statement.binds[i];
        out.types[i] = bind_type_oid(bind.type);
        if (!bind.value) continue;
        if (bind.value->index() != static_cast<std::size_t>(bind.type))
            return fail(QueueError::Storage{fmt::format("parameter {} holds a value of another type than it declares", i + 1)});
        if (bind.type == sql::BindType::Blob) {
            // bytea's binary form is its bytes: sent from where they lie, not from a copy. A null pointer
            // would send NULL, so an empty blob points at an empty text.
            const auto b = std::get<sql::BlobBind>(*bind.value).bytes();
            if (b.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
                return fail(QueueError::Storage{fmt::format("parameter {} is too large to send ({} bytes)", i + 1, b.size())});
            out.values[i] = b.empty() ? "" : reinterpret_cast<const char*>(b.data());
            out.lengths[i] = static_cast<int>(b.size());
            continue;
        }
        out.buffers[i] = encode_bind_value(bind);
        out.values[i] = out.buffers[i].data();
        out.lengths[i] = static_cast<int>(out.buffers[i].size());
    }
    return out;
}

Status read_rows(const PGresult* r, std::vector<sql::Row>& rows) {
    const int nrows = PQntuples(r);
    const int ncols = PQnfields(r);
    rows.reserve(rows.size() + static_cast<std::size_t>(nrows));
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
            auto value = decode_value(PQftype(r, col), std::string_view(PQgetvalue(r, row, col),
                                                                        static_cast<std::size_t>(PQgetlength(r, row, col))));
            if (!value) {
                return fail(QueueError::Storage{
                    fmt::format("column '{}': {}", PQfname(r, col), value.error().get<QueueError::Storage>()->message)});
            }
            out.values.push_back(std::move(*value));
        }
        rows.push_back(std::move(out));
    }
    return {};
}

}  // namespace

const std::string* PgConnection::varying_name(const std::string& text) {
    auto it = varying_.entries.find(text);
    if (it == varying_.entries.end()) return nullptr;
    it->second.used = ++varying_.clock;
    return &it->second.name;
}

bool PgConnection::may_prepare_varying(const std::string& text) const {
    return text.size() <= kVaryingTextMax && varying_.to_deallocate.size() < kVaryingMax;
}

void PgConnection::add_varying(const std::string& text, const std::string& name) {
    varying_.entries.insert_or_assign(text, VaryingEntry{name, ++varying_.clock});
    if (varying_.entries.size() <= kVaryingMax) return;
    auto oldest = varying_.entries.begin();
    for (auto it = varying_.entries.begin(); it != varying_.entries.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
    varying_.to_deallocate.push_back(std::move(oldest->second.name));
    varying_.entries.erase(oldest);
}

Result<std::vector<ResultPtr>> PgConnection::pipeline(std::span<const sql::Statement> last) {
    static const sql::Statement kBegin{"BEGIN", {}, false};
    last_sqlstate_.clear();
    // Whatever becomes of them, they are sent at most once.
    std::vector<sql::Statement> deferred = std::exchange(deferred_, {});
    std::vector<const sql::Statement*> commands;
    if (std::exchange(begin_unsent_, false)) commands.push_back(&kBegin);
    for (const auto& statement : deferred) commands.push_back(&statement);
    const std::size_t answers_from = commands.size();
    for (const auto& statement : last) commands.push_back(&statement);
    if (conn_ == nullptr) return fail(connection_error());

    std::vector<EncodedBinds> binds;
    binds.reserve(commands.size());
    for (const sql::Statement* statement : commands) {
        auto encoded = encode_binds(*statement);
        if (!encoded) {
            failed_ = true;
            return std::unexpected(std::move(encoded).error());
        }
        binds.push_back(std::move(*encoded));
    }
    // A statement the cache lacks is prepared in the same pipeline, and cached once the server took it.
    std::vector<std::string> prepare_as(commands.size());
    std::vector<bool> varying(commands.size(), false);
    std::unordered_map<std::string_view, std::string_view> preparing;
    // Past the first send, a failure to send leaves the pipeline half written: the connection is closed.
    const auto lost = [&] {
        QueueError error = connection_error();
        close();
        failed_ = true;
        return std::unexpected(std::move(error));
    };
    last_heard_ = Clock::now();
    cancel_sent_ = false;
    const CloseIfCancelled closing{*this};
    ++sends_;
    if (PQenterPipelineMode(conn_) == 0) return lost();
    // The evicted varying statements are deallocated first, only outside a transaction and followed by a
    // sync of their own, so that nothing else depends on how they fare.
    std::vector<std::string> deallocations;
    if (!varying_.to_deallocate.empty() && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
        deallocations = std::exchange(varying_.to_deallocate, {});
        for (const auto& name : deallocations)
            if (PQsendQueryParams(conn_, ("DEALLOCATE " + name).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) == 0)
                return lost();
        if (PQpipelineSync(conn_) == 0) return lost();
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const sql::Statement& statement = *commands[i];
        const EncodedBinds& b = binds[i];
        const std::string* known = nullptr;
        if (!statement.cacheable) {
            // Only statements with parameters: a text without them (BEGIN, COMMIT, SAVEPOINT) has no plan
            // worth keeping.
            known = b.count() == 0 ? nullptr : varying_name(statement.text);
            if (known == nullptr && (b.count() == 0 || !may_prepare_varying(statement.text)) &&
                !preparing.contains(statement.text)) {
                if (PQsendQueryParams(conn_, statement.text.c_str(), b.count(), b.types.data(), b.values.data(),
                                      b.lengths.data(), b.formats.data(), 1) == 0)
                    return lost();
                continue;
            }
            varying[i] = true;
        } else if (auto it = prepared_.find(statement.text); it != prepared_.end()) {
            known = &it->second;
        }
        std::string_view name;
        if (known != nullptr) {
            name = *known;
        } else if (auto p = preparing.find(statement.text); p != preparing.end()) {
            name = p->second;
        } else {
            prepare_as[i] = fmt::format("kestro_{}", ++prepared_count_);
            if (PQsendPrepare(conn_, prepare_as[i].c_str(), statement.text.c_str(), b.count(), b.types.data()) == 0)
                return lost();
            name = prepare_as[i];
            preparing.emplace(statement.text, name);
        }
        if (PQsendQueryPrepared(conn_, std::string(name).c_str(), b.count(), b.values.data(), b.lengths.data(),
                                b.formats.data(), 1) == 0)
            return lost();
    }
    if (PQpipelineSync(conn_) == 0) return lost();
    if (Status sent = flush_out(); !sent) {
        failed_ = true;
        return std::unexpected(std::move(sent).error());
    }

    // Every answer is read, up to the sync, before the connection is used again.
    std::optional<QueueError> error;
    std::vector<ResultPtr> answers;
    answers.reserve(last.size());
    const auto read_one = [&]() -> Result<ResultPtr> {
        ResultPtr first;
        for (;;) {
            auto next = next_result();
            if (!next) return std::unexpected(std::move(next).error());
            if (!*next) break;
            if (!first) first = std::move(*next);
        }
        // No answer at all: the connection went while the command was in flight.
        if (!first) return fail(connection_error());
        return first;
    };
    const auto settle = [&](ResultPtr& result) {
        if (error || succeeded(result.get())) return;
        // Commands after a failed one are only reported as aborted: the failure is the first one's.
        if (PQresultStatus(result.get()) == PGRES_PIPELINE_ABORTED) return;
        error = result_error(conn_, result.get(), last_sqlstate_);
    };
    // A deallocation that failed (the name unknown to the server) is not tried again.
    for (std::size_t i = 0; i < deallocations.size(); ++i) {
        if (auto done = read_one(); !done) {
            failed_ = true;
            return std::unexpected(std::move(done).error());
        }
    }
    if (!deallocations.empty()) {
        auto sync = next_result();
        if (!sync) {
            failed_ = true;
            return std::unexpected(std::move(sync).error());
        }
        if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC) return lost();
    }
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (!prepare_as[i].empty()) {
            auto prepared = read_one();
            if (!prepared) {
                failed_ = true;
                return std::unexpected(std::move(prepared).error());
            }
            if (succeeded(prepared->get())) {
                if (varying[i]) add_varying(commands[i]->text, prepare_as[i]);
                else prepared_.emplace(commands[i]->text, prepare_as[i]);
            }
            settle(*prepared);
        }
        auto result = read_one();
        if (!result) {
            failed_ = true;
            return std::unexpected(std::move(result).error());
        }
        settle(*result);
        if (i >= answers_from) answers.push_back(std::move(*result));
    }
    auto sync = next_result();
    if (!sync) {
        failed_ = true;
        return std::unexpected(std::move(sync).error());
    }
    if (!*sync || PQresultStatus(sync->get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(conn_) == 0) return lost();
    failed_ = error.has_value();
    if (error) return std::unexpected(std::move(*error));
    return answers;
}

Result<std::int64_t> PgConnection::run(const sql::Statement& statement, std::vector<sql::Row>* rows) {
    if (!schema_in_use_.empty() && may_change_search_path(statement.text)) schema_in_use_.clear();
    auto results = pipeline(std::span(&statement, 1));
    if (!results) return std::unexpected(std::move(results).error());
    PGresult* r = results->front().get();
    if (rows != nullptr && PQresultStatus(r) == PGRES_TUPLES_OK) KESTRO_TRY(read_rows(r, *rows));
    std::int64_t changed = 0;
    const char* tuples = PQcmdTuples(r);
    if (tuples != nullptr && *tuples != '\0') std::from_chars(tuples, tuples + std::char_traits<char>::length(tuples), changed);
    return changed;
}

Result<std::vector<std::vector<sql::Row>>> PgConnection::query_all(std::span<const sql::Statement> statements) {
    for (const auto& statement : statements)
        if (!schema_in_use_.empty() && may_change_search_path(statement.text)) schema_in_use_.clear();
    auto results = pipeline(statements);
    if (!results) return std::unexpected(std::move(results).error());
    std::vector<std::vector<sql::Row>> out(results->size());
    for (std::size_t i = 0; i < out.size(); ++i)
        if (PQresultStatus((*results)[i].get()) == PGRES_TUPLES_OK) KESTRO_TRY(read_rows((*results)[i].get(), out[i]));
    return out;
}

Result<std::vector<sql::Row>> PgConnection::query(const sql::Statement& statement) {
    std::vector<sql::Row> rows;
    KESTRO_TRY(run(statement, &rows));
    return rows;
}

Result<std::int64_t> PgConnection::execute(const sql::Statement& statement) { return run(statement, nullptr); }

Status PgConnection::flush() {
    if (has_unsent()) KESTRO_TRY(pipeline({}));
    return {};
}

Status PgConnection::defer(sql::Statement statement) {
    if (!in_transaction()) {
        KESTRO_TRY(execute(statement));
        return {};
    }
    if (!schema_in_use_.empty() && may_change_search_path(statement.text)) schema_in_use_.clear();
    deferred_.push_back(std::move(statement));
    return {};
}

Status PgConnection::check_prepares(const sql::Statement& statement) {
    KESTRO_TRY(flush());
    std::vector<Oid> types;
    types.reserve(statement.binds.size());
    for (const sql::Bind& bind : statement.binds) types.push_back(bind_type_oid(bind.type));
    const char* name = "kestro_check";
    KESTRO_TRY(command([&](PGconn* c) {
        return PQsendPrepare(c, name, statement.text.c_str(), static_cast<int>(types.size()), types.data());
    }));
    auto described = command([&](PGconn* c) { return PQsendDescribePrepared(c, name); });
    const int expected = described ? PQnparams(described->get()) : -1;
    KESTRO_TRY(execute_raw("DEALLOCATE kestro_check"));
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
    const bool open = begin_unsent_ || state != PQTRANS_IDLE;
    if (open && !want_open) return fail(QueueError::Storage{"Cannot perform this operation while a transaction is open"});
    if (!open && want_open) return fail(QueueError::Storage{"Cannot perform this operation outside of a transaction"});
    return {};
}

Status PgConnection::begin() {
    KESTRO_TRY(check_transaction_state(false));
    begin_unsent_ = true;
    return {};
}
namespace {
const sql::Statement kCommit{"COMMIT", {}, false};

// The server answers COMMIT of an aborted transaction with a rollback and no error.
Status committed(const PGresult* answer) {
    if (std::string_view(PQcmdStatus(const_cast<PGresult*>(answer))) == "ROLLBACK")
        return fail(QueueError::Storage{"transaction was rolled back by the server instead of committed"});
    return {};
}
}  // namespace

Status PgConnection::commit() {
    KESTRO_TRY(check_transaction_state(true));
    if (begin_unsent_ && deferred_.empty()) {
        begin_unsent_ = false;  // nothing was sent, so there is nothing to commit
        return {};
    }
    auto result = pipeline(std::span(&kCommit, 1));
    if (!result) return std::unexpected(std::move(result).error());
    return committed(result->front().get());
}
Result<std::vector<sql::Row>> PgConnection::query_and_commit(sql::Statement statement) {
    KESTRO_TRY(check_transaction_state(true));
    if (!schema_in_use_.empty() && may_change_search_path(statement.text)) schema_in_use_.clear();
    const sql::Statement last[] = {std::move(statement), kCommit};
    auto results = pipeline(last);
    if (!results) return std::unexpected(std::move(results).error());
    KESTRO_TRY(committed((*results)[1].get()));
    std::vector<sql::Row> rows;
    if (PQresultStatus((*results)[0].get()) == PGRES_TUPLES_OK) KESTRO_TRY(read_rows((*results)[0].get(), rows));
    return rows;
}
Status PgConnection::rollback() {
    KESTRO_TRY(check_transaction_state(true));
    // What was never sent is dropped with the transaction.
    deferred_.clear();
    if (std::exchange(begin_unsent_, false)) return {};
    return execute_raw("ROLLBACK");
}

bool PgConnection::in_transaction() const {
    return conn_ == nullptr || has_unsent() || PQtransactionStatus(conn_) != PQTRANS_IDLE;
}

bool PgConnection::is_broken() const { return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }

bool PgConnection::has_unread_input() const {
    if (conn_ == nullptr) return true;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

}  // namespace kestro::postgres
