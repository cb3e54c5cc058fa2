#pragma once
// What the Redis workflow store's operation files share: turning the client's failures into the
// store's errors, and the runs of its scripts.
#include <string>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/storage/redis/redis_connection.hpp"
#include "core/storage/redis/redis_scripts.hpp"
#include "workflows/records.hpp"

namespace kestro::workflows::redis_wf {

// A command or conversion failure shows the client's text alone.
inline QueueError client_error(QueueError e) {
    if (const auto* r = e.get<QueueError::Redis>()) return message_error(r->message);
    return e;
}

template <class T>
Result<T> lift(Result<T> r) {
    if (!r) return fail(client_error(std::move(r).error()));
    return r;
}

inline Result<redis::Reply> command(redis::Connection& c, const redis::Argv& argv) {
    auto r = c.command(argv);
    if (!r) return fail(client_error(std::move(r).error()));
    if (r->type == redis::Reply::Type::Error) return fail(message_error(r->str));
    return r;
}

inline Result<redis::Reply> run_script(redis::Connection& c, std::string_view name, const redis::Argv& keys,
                                       const redis::Argv& args) {
    return lift(c.run(redis::script(name), keys, args));
}

inline Status transaction(redis::Connection& c, const std::vector<redis::Argv>& commands) {
    auto r = c.transaction(commands);
    if (!r) return fail(client_error(std::move(r).error()));
    return {};
}

// The texts of an array reply (SMEMBERS, ZRANGE and the like).
inline Result<std::vector<std::string>> members(redis::Connection& c, const redis::Argv& argv) {
    auto r = command(c, argv);
    if (!r) return fail(std::move(r).error());
    return lift(redis::reply_strings(*r));
}

}  // namespace kestro::workflows::redis_wf
