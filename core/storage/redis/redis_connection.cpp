#include "core/storage/redis/redis_connection.hpp"

#include <hiredis/hiredis.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/util/call_bound.hpp"
#include "core/util/lost_answer.hpp"
#include "core/util/prefault.hpp"

namespace kestro::redis {
namespace {

constexpr timeval kConnectTimeout{5, 0};
// Long enough for any script over a big store; short enough that a hung server never hangs a worker.
constexpr timeval kCommandTimeout{60, 0};
// Commands at least this large are written from their own buffers (Connection::send).
constexpr std::size_t kDirectWrite = 1 << 20;

QueueError redis_error(std::string message) { return QueueError::Redis{std::move(message)}; }

// Each wait of a command for the socket (to take more of it, to answer) ends at the command time-out, and
// sooner at the thread's CallBound (a stopping worker): a server paused (a slow script, DEBUG SLEEP, a
// fork on a big dataset) holds no stop. The socket's own time-out stays set as a backstop.
std::optional<std::string> await_socket(int fd, short events) {
    using Clock = std::chrono::steady_clock;
    const auto limit = Clock::now() + std::chrono::seconds(kCommandTimeout.tv_sec);
    for (;;) {
        if (CallBound::passed()) return std::string("the call was given up (its worker is stopping)");
        const auto now = Clock::now();
        if (now >= limit)
            return fmt::format("the Redis server did not answer within {} s", static_cast<long>(kCommandTimeout.tv_sec));
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(CallBound::look_by(limit) - now);
        pollfd p{fd, events, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX)));
        if (ready < 0 && errno != EINTR) return std::string(std::strerror(errno));
        // Ready, or an error or a hang-up that the next read or write reports.
        if (ready > 0) return std::nullopt;
    }
}

// recv without blocking, waiting for the socket as above when it has nothing yet.
ssize_t receive_some(int fd, char* into, std::size_t size, std::string& why) {
    for (;;) {
        const ssize_t n = ::recv(fd, into, size, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            why = std::strerror(errno);
            return -1;
        }
        if (auto failed = await_socket(fd, POLLIN)) {
            why = std::move(*failed);
            return -1;
        }
    }
}

// What hiredis holds queued, written as the socket takes it (it does not block: Connection::open), waiting
// for it as above; an error text on failure.
std::optional<std::string> write_queued(redisContext* ctx) {
    for (int done = 0; !done;) {
        if (redisBufferWrite(ctx, &done) != REDIS_OK) return std::string(ctx->errstr);
        if (!done)
            if (auto failed = await_socket(ctx->fd, POLLOUT)) return failed;
    }
    return std::nullopt;
}

// The reader builds our replies itself: a reply's text is copied once, from the reader's buffer into
// the Reply, however large it is. Elements are built in place in their parent, so only a whole reply
// (the root) is ever freed on its own.
Reply* reply_slot(const redisReadTask* task) {
    if (task->parent != nullptr) return &static_cast<Reply*>(task->parent->obj)->elements[static_cast<std::size_t>(task->idx)];
    return new Reply();
}

void* create_string(const redisReadTask* task, char* str, size_t len) {
    Reply* r = reply_slot(task);
    r->type = task->type == REDIS_REPLY_STATUS ? Reply::Type::Status
              : task->type == REDIS_REPLY_ERROR ? Reply::Type::Error
                                                : Reply::Type::String;
    r->str.resize_and_overwrite(len, [&](char* data, std::size_t) {
        prefault_for_write(data, len);
        std::memcpy(data, str, len);
        return len;
    });
    return r;
}

void* create_array(const redisReadTask* task, int elements) {
    Reply* r = reply_slot(task);
    r->type = Reply::Type::Array;
    r->elements.resize(static_cast<std::size_t>(std::max(elements, 0)));
    return r;
}

void* create_integer(const redisReadTask* task, long long value) {
    Reply* r = reply_slot(task);
    r->type = Reply::Type::Integer;
    r->integer = value;
    return r;
}

void* create_nil(const redisReadTask* task) { return reply_slot(task); }

void free_reply(void* reply) { delete static_cast<Reply*>(reply); }

redisReplyObjectFunctions kReplyFunctions{create_string, create_array, create_integer, create_nil, free_reply};

// Replies are read this much at a time: a reply of megabytes in few reads.
constexpr std::size_t kReadChunk = 256 * 1024;
// A reply that is one text at least this large is read straight into its Reply (read_large_text).
constexpr long long kDirectRead = 1 << 20;
// A text read by get_text comes in pieces of this size.
constexpr std::size_t kTextPiece = 1 << 20;

// The length of the text reply whose header "$<length>\r\n" opens `chunk`, and where its text starts;
// none for any other start, or for a text shorter than kDirectRead.
std::optional<std::pair<std::size_t, std::size_t>> large_text_header(const char* chunk, std::size_t n) {
    if (n == 0 || chunk[0] != '$') return std::nullopt;
    long long length = 0;
    std::size_t i = 1;
    for (; i < n && chunk[i] >= '0' && chunk[i] <= '9' && i < 19; ++i) length = length * 10 + (chunk[i] - '0');
    if (i == 1 || i + 1 >= n || chunk[i] != '\r' || chunk[i + 1] != '\n' || length < kDirectRead)
        return std::nullopt;
    return std::pair{static_cast<std::size_t>(length), i + 2};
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

Result<std::optional<std::string>> reply_optional_string(Reply&& r) {
    if (r.is_nil()) return std::optional<std::string>{};
    if (!r.is_string()) return fail(redis_error("expected a text reply"));
    return std::optional<std::string>(std::move(r.str));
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
    // Every read and write waits for the socket itself (await_socket), looking at the thread's CallBound:
    // the socket never blocks, and hiredis, told so, takes a full socket as "write the rest later".
    if (const int flags = ::fcntl(ctx->fd, F_GETFL); flags < 0 || ::fcntl(ctx->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        std::string why = fmt::format("Redis connection error: {} ({})", std::strerror(errno), endpoint.describe());
        redisFree(ctx);
        return fail(QueueError::Other{std::move(why)});
    }
    ctx->flags &= ~REDIS_BLOCK;
    ctx->reader->fn = &kReplyFunctions;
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
    : ctx_(std::exchange(other.ctx_, nullptr)),
      broken_(other.broken_),
      watching_(other.watching_),
      send_error_(std::move(other.send_error_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        if (ctx_ != nullptr) redisFree(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
        broken_ = other.broken_;
        watching_ = other.watching_;
        send_error_ = std::move(other.send_error_);
    }
    return *this;
}

Connection::~Connection() {
    if (ctx_ != nullptr) redisFree(ctx_);
}

bool Connection::reusable() const {
    return ctx_ != nullptr && !broken_ && !watching_ && !send_error_ && ctx_->err == 0;
}

bool Connection::closed_by_peer() const {
    pollfd p{ctx_->fd, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return true;
    // An idle connection has nothing to read: any event means EOF, an error or stray bytes.
    return p.revents != 0;
}

void Connection::send(const Argv& argv) {
    // A WATCH holds until EXEC, DISCARD or UNWATCH: till then the connection serves this operation only.
    if (!argv.empty()) {
        if (argv[0] == "WATCH")
            watching_ = true;
        else if (argv[0] == "EXEC" || argv[0] == "UNWATCH" || argv[0] == "DISCARD")
            watching_ = false;
    }
    std::size_t size = 0;
    for (const auto& a : argv) size += a.size();
    if (size < kDirectWrite) {
        append(ctx_, argv);
        return;
    }
    if (send_error_) return;
    // What hiredis holds goes first, so the server sees the commands in the order they were queued.
    if (auto failed = write_queued(ctx_)) {
        send_error_ = std::move(*failed);
        return;
    }
    std::string headers = fmt::format("*{}\r\n", argv.size());
    std::vector<std::size_t> ends;  // where each argument's header ends in `headers`
    for (const auto& a : argv) {
        headers += fmt::format("${}\r\n", a.size());
        ends.push_back(headers.size());
    }
    static constexpr char kCrlf[] = "\r\n";
    std::vector<iovec> parts;
    std::size_t from = 0;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        parts.push_back({headers.data() + from, ends[i] - from});
        parts.push_back({const_cast<char*>(argv[i].data()), argv[i].size()});
        parts.push_back({const_cast<char*>(kCrlf), 2});
        from = ends[i];
    }
    std::size_t at = 0;
    while (at < parts.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(parts.size() - at, IOV_MAX));
        msghdr message{};
        message.msg_iov = &parts[at];
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t n = ::sendmsg(ctx_->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                send_error_ = std::strerror(errno);
                return;
            }
            if (auto failed = await_socket(ctx_->fd, POLLOUT)) {
                send_error_ = std::move(*failed);
                return;
            }
            continue;
        }
        auto left = static_cast<std::size_t>(n);
        while (at < parts.size() && left >= parts[at].iov_len) left -= parts[at++].iov_len;
        if (left > 0) {
            parts[at].iov_base = static_cast<char*>(parts[at].iov_base) + left;
            parts[at].iov_len -= left;
        }
    }
}

bool Connection::write_out(const char* data, std::size_t size) {
    if (send_error_) return false;
    // What hiredis holds goes first, so the server sees the commands in the order they were queued.
    if (auto failed = write_queued(ctx_)) {
        send_error_ = std::move(*failed);
        return false;
    }
    while (size > 0) {
        const ssize_t n = ::send(ctx_->fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                send_error_ = std::strerror(errno);
                return false;
            }
            // The socket does not block (Connection::open): wait for room as every other write does.
            if (auto failed = await_socket(ctx_->fd, POLLOUT)) {
                send_error_ = std::move(*failed);
                return false;
            }
            continue;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void Connection::send_streamed(const Argv& argv, const StreamedArgument& last) {
    std::string head = fmt::format("*{}\r\n", argv.size() + 1);
    for (const auto& a : argv) fmt::format_to(std::back_inserter(head), "${}\r\n{}\r\n", a.size(), a);
    fmt::format_to(std::back_inserter(head), "${}\r\n", last.size);
    if (!write_out(head.data(), head.size())) return;
    std::string piece;
    for (std::size_t sent = 0; sent < last.size;) {
        piece.clear();
        last.next(piece);
        // A maker that runs short or over would leave the server reading a command that never ends.
        if (piece.empty() || piece.size() > last.size - sent) {
            send_error_ = "a streamed argument did not come to its announced size";
            return;
        }
        if (!write_out(piece.data(), piece.size())) return;
        sent += piece.size();
    }
    write_out("\r\n", 2);
}

Result<Reply> Connection::read_reply() {
    // Whatever of the request went out may have been applied: its answer is lost.
    if (send_error_) {
        broken_ = true;
        LostAnswers::note();
        return fail(redis_error(*send_error_));
    }
    // As redisGetReply, reading kReadChunk bytes at a time instead of 16 KiB.
    void* raw = nullptr;
    auto lost = [&](std::string why) {
        broken_ = true;
        LostAnswers::note();
        return fail(redis_error(std::move(why)));
    };
    if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) return lost(ctx_->errstr);
    if (raw == nullptr) {
        if (auto failed = write_queued(ctx_)) return lost(std::move(*failed));
        thread_local std::unique_ptr<char[]> chunk(new char[kReadChunk]);
        // Only a reply whose first bytes are in this chunk may skip the reader.
        const redisReader* reader = ctx_->reader;
        bool fresh = reader->pos >= reader->len &&
                     (reader->ridx == -1 || (reader->ridx == 0 && reader->rstack[0].type < 0));
        while (raw == nullptr) {
            std::string why;
            const ssize_t n = receive_some(ctx_->fd, chunk.get(), kReadChunk, why);
            if (n < 0) return lost(std::move(why));
            if (n == 0) return lost("Server closed the connection");
            if (fresh) {
                if (auto header = large_text_header(chunk.get(), static_cast<std::size_t>(n)))
                    return read_large_text(chunk.get(), static_cast<std::size_t>(n), header->first, header->second);
                fresh = false;
            }
            if (redisReaderFeed(ctx_->reader, chunk.get(), static_cast<std::size_t>(n)) != REDIS_OK)
                return lost(ctx_->reader->errstr);
            if (redisGetReplyFromReader(ctx_, &raw) != REDIS_OK) return lost(ctx_->errstr);
        }
    }
    std::unique_ptr<Reply> r(static_cast<Reply*>(raw));
    return std::move(*r);
}

Result<Reply> Connection::read_large_text(char* chunk, std::size_t n, std::size_t length, std::size_t start) {
    auto lost = [&](std::string why) {
        broken_ = true;
        LostAnswers::note();
        return fail(redis_error(std::move(why)));
    };
    // Receives exactly `size` bytes into `into`.
    auto receive = [&](char* into, std::size_t size) -> std::optional<std::string> {
        for (std::size_t got = 0; got < size;) {
            std::string why;
            const ssize_t k = receive_some(ctx_->fd, into + got, size - got, why);
            if (k < 0) return why;
            if (k == 0) return std::string("Server closed the connection");
            got += static_cast<std::size_t>(k);
        }
        return std::nullopt;
    };
    Reply r;
    r.type = Reply::Type::String;
    std::optional<std::string> failed;
    const std::size_t in_chunk = std::min(length, n - start);
    r.str.resize_and_overwrite(length, [&](char* data, std::size_t) {
        prefault_for_write(data, length);
        std::memcpy(data, chunk + start, in_chunk);
        failed = receive(data + in_chunk, length - in_chunk);
        return length;
    });
    if (failed) return lost(*failed);
    // The text's closing CRLF, then whatever followed it (the replies after it in a pipeline).
    std::size_t at = start + in_chunk;
    char crlf[2];
    const std::size_t crlf_in_chunk = std::min<std::size_t>(2, n - at);
    std::memcpy(crlf, chunk + at, crlf_in_chunk);
    at += crlf_in_chunk;
    if (crlf_in_chunk < 2)
        if (auto why = receive(crlf + crlf_in_chunk, 2 - crlf_in_chunk)) return lost(*why);
    if (crlf[0] != '\r' || crlf[1] != '\n') return lost("Protocol error: a text reply without its CRLF");
    if (at < n && redisReaderFeed(ctx_->reader, chunk + at, n - at) != REDIS_OK) return lost(ctx_->reader->errstr);
    return r;
}

Result<Reply> Connection::command(const Argv& argv) {
    send(argv);
    auto r = read_reply();
    if (!r) return r;
    if (r->type == Reply::Type::Error) return fail(redis_error(r->str));
    return r;
}

Result<std::vector<Reply>> Connection::pipeline(const std::vector<Argv>& commands) {
    return pipeline(commands, {});
}

Result<std::vector<Reply>> Connection::pipeline(const std::vector<Argv>& commands,
                                                std::span<const StreamedArgument> streamed) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto last = std::ranges::find(streamed, i, &StreamedArgument::command);
        if (last != streamed.end()) send_streamed(commands[i], *last);
        else send(commands[i]);
    }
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

Result<std::optional<std::vector<Reply>>> Connection::transaction(const std::vector<Argv>& commands, bool keep_errors) {
    std::vector<Argv> all;
    all.reserve(commands.size() + 2);
    all.push_back({"MULTI"});
    all.insert(all.end(), commands.begin(), commands.end());
    all.push_back({"EXEC"});
    for (const auto& c : all) send(c);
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
    if (queued_error) return fail(std::move(*queued_error));
    if (exec.type == Reply::Type::Error) return fail(redis_error(exec.str));
    if (exec.is_nil()) return std::optional<std::vector<Reply>>{};
    // Redis does not roll back a command that failed inside EXEC: report it, never pass it as success.
    if (const Reply* err = first_error(exec); err && !keep_errors) return fail(redis_error(err->str));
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
    send(argv);
    auto r = read_reply();
    if (!r) return r;
    if (r->type == Reply::Type::Error && r->str.starts_with("NOSCRIPT")) {
        argv[0] = "EVAL";
        argv[1] = script.text();
        send(argv);
        r = read_reply();
        if (!r) return r;
    }
    if (r->type == Reply::Type::Error) return fail(redis_error(fmt::format("{}: {}", script.name(), r->str)));
    return r;
}

Result<std::optional<std::string>> Connection::get_text(const std::string& key) {
    // One GET reply of tens of megabytes costs the server a fresh buffer of that size, faulted in
    // page by page (seconds on some virtual machines); replies of one piece each reuse one buffer.
    const std::string last_of_first = std::to_string(kTextPiece - 1);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto probe = transaction({{"EXISTS", key}, {"GETRANGE", key, "0", last_of_first}});
        if (!probe) return fail(std::move(probe).error());
        auto& replies = **probe;
        if (replies.size() != 2 || replies[0].type != Reply::Type::Integer || !replies[1].is_string())
            return fail(redis_error("unexpected reply to a text read"));
        if (replies[0].integer == 0) return std::optional<std::string>{};
        if (replies[1].str.size() < kTextPiece) return std::optional<std::string>(std::move(replies[1].str));

        auto head = pipeline({{"WATCH", key}, {"STRLEN", key}});
        if (!head) return fail(std::move(head).error());
        auto size = reply_integer((*head)[1]);
        if (!size) return fail(std::move(size).error());
        const auto length = static_cast<std::size_t>(*size);
        std::string text;
        std::optional<QueueError> failed;
        bool whole = length >= kTextPiece;
        if (whole) {
            text.resize_and_overwrite(length, [&](char* data, std::size_t) {
                prefault_for_write(data, length);
                for (std::size_t at = 0; whole && at < length; at += kTextPiece) {
                    const std::size_t want = std::min(kTextPiece, length - at);
                    auto piece = command({"GETRANGE", key, std::to_string(at), std::to_string(at + want - 1)});
                    if (!piece) {
                        failed = std::move(piece).error();
                        return std::size_t{0};
                    }
                    // A shorter piece: the value shrank, and the transaction below fails.
                    whole = piece->is_string() && piece->str.size() == want;
                    if (whole) std::memcpy(data + at, piece->str.data(), want);
                }
                return length;
            });
            // The WATCH stays open on a failed read: the connection is closed, never reused.
            if (failed) return fail(std::move(*failed));
        }
        auto check = transaction({});
        if (!check) return fail(std::move(check).error());
        if (whole && *check) return std::optional<std::string>(std::move(text));
    }
    auto r = command({"GET", key});
    if (!r) return fail(std::move(r).error());
    return reply_optional_string(std::move(*r));
}

Status Connection::read_rest(const std::string& key, std::string& text, std::size_t piece) {
    if (text.empty() || text.size() % piece != 0) return {};
    auto size = command({"STRLEN", key});
    if (!size) return fail(std::move(size).error());
    if (size->type == Reply::Type::Integer && size->integer > 0) text.reserve(static_cast<std::size_t>(size->integer));
    while (text.size() % piece == 0) {
        const std::size_t at = text.size();
        auto r = command({"GETRANGE", key, std::to_string(at), std::to_string(at + piece - 1)});
        if (!r) return fail(std::move(r).error());
        if (!r->is_string()) return fail(redis_error("unexpected reply to a text read"));
        if (r->str.empty()) break;
        text += r->str;
    }
    return {};
}

Result<std::vector<Reply>> Connection::run_each(const Script& script, const std::vector<ScriptCall>& calls) {
    auto evalsha = [&](const ScriptCall& call) {
        Argv argv;
        argv.reserve(3 + call.keys.size() + call.args.size());
        argv.push_back("EVALSHA");
        argv.push_back(script.sha());
        argv.push_back(std::to_string(call.keys.size()));
        argv.insert(argv.end(), call.keys.begin(), call.keys.end());
        argv.insert(argv.end(), call.args.begin(), call.args.end());
        send(argv);
    };
    for (const auto& call : calls) evalsha(call);
    std::vector<Reply> replies;
    replies.reserve(calls.size());
    std::vector<std::size_t> refused;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto r = read_reply();
        if (!r) return fail(std::move(r).error());
        if (r->type == Reply::Type::Error && r->str.starts_with("NOSCRIPT")) refused.push_back(i);
        replies.push_back(std::move(*r));
    }
    if (!refused.empty()) {
        // A NOSCRIPT call never ran: loading the text and sending it again runs it once.
        send({"SCRIPT", "LOAD", script.text()});
        for (std::size_t i : refused) evalsha(calls[i]);
        auto loaded = read_reply();
        if (!loaded) return fail(std::move(loaded).error());
        for (std::size_t i : refused) {
            auto r = read_reply();
            if (!r) return fail(std::move(r).error());
            replies[i] = std::move(*r);
        }
        if (loaded->type == Reply::Type::Error)
            return fail(redis_error(fmt::format("{}: {}", script.name(), loaded->str)));
    }
    for (auto& r : replies)
        if (r.type == Reply::Type::Error) r.str = fmt::format("{}: {}", script.name(), r.str);
    return replies;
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
