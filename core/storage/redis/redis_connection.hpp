#pragma once
// One blocking connection to the Redis server over hiredis: single commands, plain pipelines,
// MULTI/EXEC transactions whose every element is checked, and Lua scripts sent by their SHA-1 digest
// with the full text when the server does not know them yet.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/redis/redis_url.hpp"

struct redisContext;

namespace kestro::redis {

using Argv = std::vector<std::string>;

// A reply read out of hiredis into plain values.
struct Reply {
    enum class Type : std::uint8_t { Nil, Integer, String, Status, Error, Array };
    Type type = Type::Nil;
    long long integer = 0;
    std::string str;  // String, Status and Error
    std::vector<Reply> elements;

    bool is_nil() const { return type == Type::Nil; }
    bool is_array() const { return type == Type::Array; }
    bool is_string() const { return type == Type::String || type == Type::Status; }
};

// QueueError::Redis unless the reply has the expected shape.
Result<std::int64_t> reply_integer(const Reply& r);
Result<std::optional<std::string>> reply_optional_string(const Reply& r);
// The same, taking the text out of the reply (a document may be megabytes).
Result<std::optional<std::string>> reply_optional_string(Reply&& r);
Result<std::vector<std::string>> reply_strings(const Reply& r);
// A text that reads as a signed 64-bit decimal, or QueueError::Redis.
Result<std::int64_t> reply_text_integer(const Reply& r);

// A Lua script: its name (for messages), its text and the hex SHA-1 digest the server knows it by.
class Script {
public:
    Script(std::string name, std::string text);
    const std::string& name() const { return name_; }
    const std::string& text() const { return text_; }
    const std::string& sha() const { return sha_; }

private:
    std::string name_;
    std::string text_;
    std::string sha_;
};

// Lower-case hex SHA-1 of a text (the digest EVALSHA expects).
std::string sha1_hex(std::string_view text);

// The last argument of one command of a pipeline, made as it is written rather than held whole (a
// job document of hundreds of megabytes): `size` bytes in all, which each call of `next` appends a
// piece of to its emptied text, until all are out.
struct StreamedArgument {
    std::size_t command = 0;  // the pipeline's command it ends
    std::size_t size = 0;
    std::function<void(std::string& piece)> next;
};

class Connection {
public:
    // Connects (5 s timeout), authenticates and selects the database. Failure: QueueError::Other
    // "Redis connection error: {}" with the client's text, never the URL.
    static Result<Connection> open(const RedisEndpoint& endpoint);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Result<Reply> command(const Argv& argv);
    // Sends all commands in one round trip and reads every reply; the first error reply fails the call.
    Result<std::vector<Reply>> pipeline(const std::vector<Argv>& commands);
    // The same, with the commands `streamed` names ending in an argument made as it is written.
    Result<std::vector<Reply>> pipeline(const std::vector<Argv>& commands, std::span<const StreamedArgument> streamed);
    // MULTI, the commands, EXEC. An aborted EXEC (a WATCHed key changed) answers nothing. A command
    // that failed inside EXEC (the others still applied) fails the call, unless `keep_errors`: then
    // its error reply is handed back in its place for the caller to tell which commands failed.
    Result<std::optional<std::vector<Reply>>> transaction(const std::vector<Argv>& commands, bool keep_errors = false);
    Result<Reply> run(const Script& script, const Argv& keys, const Argv& args);
    // GET's answer for one key: none, or its text. A text of a megabyte or more is read in pieces
    // under WATCH, closed by an empty transaction that fails if the value changed meanwhile, so the
    // text is still one version of the value; a value rewritten under every attempt is read with GET.
    // Its transactions end any WATCH: not for use between a caller's WATCH and its EXEC.
    Result<std::optional<std::string>> get_text(const std::string& key);
    // Appends to `text`, which holds a value's first `piece` bytes, the rest of it, a piece of that
    // size at a time, until a piece comes short. No WATCH of its own: the text is one version of the
    // value only when the caller's WATCH (set before the first piece) holds to its EXEC.
    Status read_rest(const std::string& key, std::string& text, std::size_t piece);
    // Calls of one script, all in one round trip: a reply per call, in order, error replies among
    // them (prefixed with the script's name). A server that did not know the script is sent its text
    // once and the calls it refused again (one more round trip).
    struct ScriptCall {
        Argv keys;
        Argv args;
    };
    Result<std::vector<Reply>> run_each(const Script& script, const std::vector<ScriptCall>& calls);

    // False once an I/O error happened or a WATCH or MULTI is left open: such a connection is closed,
    // never handed to another operation.
    bool reusable() const;
    // True when the server closed the connection while it sat idle (a restart, an idle timeout): the
    // socket reads as closed or holds bytes nobody asked for. No round trip.
    bool closed_by_peer() const;

private:
    explicit Connection(redisContext* ctx) : ctx_(ctx) {}
    // Queues a command. One of a megabyte or more is written to the socket from its own buffers at
    // once (after whatever is queued before it), not copied twice into the client's output buffer.
    void send(const Argv& argv);
    // Queues `argv` and `last` after it, written to the socket at once, a piece at a time.
    void send_streamed(const Argv& argv, const StreamedArgument& last);
    // Writes out what hiredis holds, then `size` bytes from `data`; false (send_error_ set) on failure.
    bool write_out(const char* data, std::size_t size);
    Result<Reply> read_reply();
    // The rest of a text reply of `length` bytes whose first `n - start` bytes (and maybe more) are in
    // `chunk` from `start` on, read straight into the Reply; bytes after it go to the reader.
    Result<Reply> read_large_text(char* chunk, std::size_t n, std::size_t length, std::size_t start);

    redisContext* ctx_ = nullptr;
    bool broken_ = false;
    bool watching_ = false;
    std::optional<std::string> send_error_;  // a direct write that failed: every later read fails
};

// The connection settings of a store, shared by every handle on it. With `keep_idle` 0 each
// operation opens and closes its own connection; above 0, up to that many healthy connections are
// kept between operations and handed to the next one (never to two at once).
class Client {
public:
    class Lease {
    public:
        Lease(Client* client, Connection conn) : client_(client), conn_(std::move(conn)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) noexcept = delete;
        Lease(const Lease&) = delete;
        ~Lease();
        Connection& operator*() { return *conn_; }
        Connection* operator->() { return &*conn_; }

    private:
        Client* client_;
        std::optional<Connection> conn_;
    };

    Client(RedisEndpoint endpoint, std::size_t keep_idle) : endpoint_(std::move(endpoint)), keep_idle_(keep_idle) {}
    Result<Lease> connect();
    const RedisEndpoint& endpoint() const { return endpoint_; }

private:
    void give_back(Connection conn);

    RedisEndpoint endpoint_;
    std::size_t keep_idle_;
    std::mutex mutex_;
    std::vector<Connection> idle_;
};

}  // namespace kestro::redis
