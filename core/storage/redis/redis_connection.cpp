#include "core/storage/redis/redis_connection.hpp"

#include <hiredis/hiredis.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace kestro::redis {
namespace {

constexpr timeval kConnectTimeout{5, 0};
// Long enough for any script over a big store; short enough that a hung server never hangs a worker.
constexpr timeval kCommandTimeout{60, 0};

QueueError redis_error(std::string message) { return QueueError::Redis{std::move(message)}; }

Reply convert(const redisReply* r) {
    Reply out;
    switch (r->type) {
        case REDIS_REPLY_STRING: out.type = Reply::Type::String; out.str.assign(r->str, r->len); break;
        case REDIS_REPLY_STATUS: out.type = Reply::Type::Status; out.str.assign(r->str, r->len); break;
        case REDIS_REPLY_ERROR: out.type = Reply::Type::Error; out.str.assign(r->str, r->len); break;
        case REDIS_REPLY_INTEGER: out.type = Reply::Type::Integer; out.integer = r->integer; break;
        case REDIS_REPLY_ARRAY:
            out.type = Reply::Type::Array;
            out.elements.reserve(r->elements);
            for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(convert(r->element[i]));
            break;
        default: out.type = Reply::Type::Nil; break;
    }
    return out;
}

void append(redisContext* ctx, const Argv& argv) {
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    ptrs.reserve(argv.size());
    lens.reserve(argv.size());
    for (const auto& a : argv) {
        ptrs.push_back(a.data());
        lens.push_back(a.size());
    }
    redisAppendCommandArgv(ctx, static_cast<int>(argv.size()), ptrs.data(), lens.data());
}

// The first error reply anywhere in a reply tree (EXEC nests the command replies).
const Reply* first_error(const Reply& r) {
    if (r.type == Reply::Type::Error) return &r;
    for (const auto& e : r.elements)
        if (const Reply* err = first_error(e)) return err;
    return nullptr;
}

}  // namespace

Result<std::int64_t> reply_integer(const Reply& r) {
    if (r.type != Reply::Type::Integer) return fail(redis_error("expected an integer reply"));
    return r.integer;
}

Result<std::optional<std::string>> reply_optional_string(const Reply& r) {
    if (r.is_nil()) return std::optional<std::string>{};
    if (!r.is_string()) return fail(redis_error("expected a text reply"));
    return std::optional<std::string>(r.str);
}

Result<std::vector<std::string>> reply_strings(const Reply& r) {
    if (!r.is_array()) return fail(redis_error("expected an array reply"));
    std::vector<std::string> out;
    out.reserve(r.elements.size());
    for (const auto& e : r.elements) {
        if (!e.is_string()) return fail(redis_error("expected an array of texts"));
        out.push_back(e.str);
    }
    return out;
}

Result<std::int64_t> reply_text_integer(const Reply& r) {
    if (r.type == Reply::Type::Integer) return static_cast<std::int64_t>(r.integer);
    if (!r.is_string()) return fail(redis_error("expected a number"));
    std::int64_t v = 0;
    const char* b = r.str.data();
    const char* e = b + r.str.size();
    if (b != e && *b == '+') ++b;
    auto [end, ec] = std::from_chars(b, e, v);
    if (b == e || ec != std::errc{} || end != e) return fail(redis_error(fmt::format("not an integer: {}", r.str)));
    return v;
}

std::string sha1_hex(std::string_view text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * SHA_DIGEST_LENGTH);
    for (unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

Script::Script(std::string name, std::string text)
    : name_(std::move(name)), text_(std::move(text)), sha_(sha1_hex(text_)) {}

Result<Connection> Connection::open(const RedisEndpoint& endpoint) {
    redisContext* ctx = endpoint.socket ? redisConnectUnixWithTimeout(endpoint.socket->c_str(), kConnectTimeout)
                                        : redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, kConnectTimeout);
    if (ctx == nullptr) return fail(QueueError::Other{"Redis connection error: cannot allocate a client"});
    if (ctx->err != 0) {
        std::string why = fmt::format("Redis connection error: {} ({})", ctx->errstr, endpoint.describe());
        redisFree(ctx);
        return fail(QueueError::Other{std::move(why)});
    }
    redisSetTimeout(ctx, kCommandTimeout);
    Connection conn(ctx);
    auto setup = [&](const Argv& argv) -> Status {
        auto r = conn.command(argv);
        if (!r) {
            // The server's own answer (WRONGPASS, invalid DB index) never holds the password.
            std::string text = r.error().message();
            if (const auto* e = r.error().get<QueueError::Redis>()) text = e->message;
            return fail(QueueError::Other{fmt::format("Redis connection error: {}", text)});
        }
        return {};
    };
    if (endpoint.password) {
        Argv auth{"AUTH"};
        if (endpoint.username) auth.push_back(*endpoint.username);
        auth.push_back(*endpoint.password);
        KESTRO_TRY(setup(auth));
    }
    if (endpoint.db != 0) KESTRO_TRY(setup({"SELECT", std::to_string(endpoint.db)}));
    return conn;
}

Connection::Connection(Connection&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), broken_(other.broken_), watching_(other.watching_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (ctx_ != nullptr) redisFree(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
        broken_ = other.broken_;
        watching_ = other.watching_;
    }
    return *this;
}

Connection::~Connection() {
    if (ctx_ != nullptr) redisFree(ctx_);
}

bool Connection::reusable() const { return ctx_ != nullptr && !broken_ && !watching_ && ctx_->err == 0; }

bool Connection::closed_by_peer() const {
    pollfd p{ctx_->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return true;
    // An idle connection has nothing to read: any event means EOF, an error or stray bytes.
    return p.revents != 0;
}

QueueError Connection::io_error() const {
    return redis_error(ctx_->err != 0 ? std::string(ctx_->errstr) : std::string("connection lost"));
}

Result<Reply> Connection::read_reply() {
    void* raw = nullptr;
    if (redisGetReply(ctx_, &raw) != REDIS_OK || raw == nullptr) {
        broken_ = true;
        return fail(io_error());
    }
    Reply r = convert(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
    return r;
}

Result<Reply> Connection::command(const Argv& argv) {
    append(ctx_, argv);
    auto r = read_reply();
    if (!r) return r;
    if (r->type == Reply::Type::Error) return fail(redis_error(r->str));
    return r;
}

Result<std::vector<Reply>> Connection::pipeline(const std::vector<Argv>& commands) {
    for (const auto& c : commands) append(ctx_, c);
    std::vector<Reply> replies;
    replies.reserve(commands.size());
    std::optional<QueueError> first;
    // Every reply is read even after an error, so the connection stays in step with the server.
    for (std::size_t i = 0; i < commands.size(); ++i) {
        auto r = read_reply();
        if (!r) return fail(std::move(r).error());
        if (!first && r->type == Reply::Type::Error) first = redis_error(r->str);
        replies.push_back(std::move(*r));
    }
    if (first) return fail(std::move(*first));
    return replies;
}

Result<std::optional<std::vector<Reply>>> Connection::transaction(const std::vector<Argv>& commands) {
    std::vector<Argv> all;
    all.reserve(commands.size() + 2);
    all.push_back({"MULTI"});
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back({"EXEC"});
    for (const auto& c : all) append(ctx_, c);
    std::optional<QueueError> queued_error;
    Reply exec;
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto r = read_reply();
        if (!r) return fail(std::move(r).error());
        if (i + 1 == all.size()) {
            exec = std::move(*r);
        } else if (!queued_error && r->type == Reply::Type::Error) {
            queued_error = redis_error(r->str);
        }
    }
    watching_ = false;  // EXEC (or its refusal) always ends a WATCH
    if (queued_error) return fail(std::move(*queued_error));
    if (exec.type == Reply::Type::Error) return fail(redis_error(exec.str));
    if (exec.is_nil()) return std::optional<std::vector<Reply>>{};
    // Redis does not roll back a command that failed inside EXEC: report it, never pass it as success.
    if (const Reply* err = first_error(exec)) return fail(redis_error(err->str));
    return std::optional<std::vector<Reply>>(std::move(exec.elements));
}

Result<Reply> Connection::run(const Script& script, const Argv& keys, const Argv& args) {
    Argv argv;
    argv.reserve(3 + keys.size() + args.size());
    argv.push_back("EVALSHA");
    argv.push_back(script.sha());
    argv.push_back(std::to_string(keys.size()));
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    append(ctx_, argv);
    auto r = read_reply();
    if (!r) return r;
    if (r->type == Reply::Type::Error && r->str.starts_with("NOSCRIPT")) {
        argv[0] = "EVAL";
        argv[1] = script.text();
        append(ctx_, argv);
        r = read_reply();
        if (!r) return r;
    }
    if (r->type == Reply::Type::Error) return fail(redis_error(fmt::format("{}: {}", script.name(), r->str)));
    return r;
}

Client::Lease::~Lease() {
    if (conn_ && client_ != nullptr) client_->give_back(std::move(*conn_));
}

Result<Client::Lease> Client::connect() {
    if (keep_idle_ > 0) {
        std::lock_guard lock(mutex_);
        while (!idle_.empty()) {
            Connection conn = std::move(idle_.back());
            idle_.pop_back();
            if (!conn.closed_by_peer()) return Lease(this, std::move(conn));
        }
    }
    auto conn = Connection::open(endpoint_);
    if (!conn) return fail(std::move(conn).error());
    return Lease(this, std::move(*conn));
}

void Client::give_back(Connection conn) {
    if (keep_idle_ == 0 || !conn.reusable()) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < keep_idle_) idle_.push_back(std::move(conn));
}

}  // namespace kestro::redis
