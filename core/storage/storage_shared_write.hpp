#pragma once
// A write whose body may run in another thread's transaction, one commit for both (SQLite's
// WriteSharing, PostgreSQL's CommitSharing): the body, how its caller learns that its work was lost, and
// whether it is answered.
#include <functional>
#include <optional>
#include <utility>

#include "core/model/queue_error.hpp"

namespace kestro {

template <class Conn>
struct SharedTurn {
    std::function<bool(Conn&)> run;         // the body; false when it failed (its caller has the error)
    std::function<void(QueueError)> fail;  // the body's work is lost: its caller gets the error
    bool done = false;
};

// The turn of `f(connection)` (returning Result<T>): its answer, or the loss of its work, lands in `out`.
template <class Conn, class F, class R>
SharedTurn<Conn> shared_turn(F& f, std::optional<R>& out) {
    return SharedTurn<Conn>{
        .run = [&](Conn& c) { return out.emplace(f(c)).has_value(); },
        .fail = [&](QueueError e) { out.emplace(std::unexpected(std::move(e))); },
    };
}

}  // namespace kestro
