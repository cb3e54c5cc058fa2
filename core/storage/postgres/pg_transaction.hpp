#pragma once
// One transaction on a PostgreSQL connection: BEGIN, the body, COMMIT; ROLLBACK when the body fails.
#include <utility>

#include "core/storage/postgres/pg_connection.hpp"

namespace kestro::postgres {

// Runs `body` (returning Result<T>) inside one transaction on `c`. A failed body is rolled back and
// its error kept, unless the rollback fails on a connection that still works, whose error is then
// the one returned. A failed commit is rolled back and returned.
template <class F>
auto in_transaction(PgConnection& c, F&& body) -> decltype(body()) {
    if (Status begun = c.begin(); !begun) return std::unexpected(std::move(begun).error());
    auto result = body();
    if (!result) {
        if (Status rolled = c.rollback(); !rolled && !c.is_broken()) return std::unexpected(std::move(rolled).error());
        return result;
    }
    if (Status committed = c.commit(); !committed) {
        if (c.in_transaction() && !c.is_broken()) {
            if (Status rolled = c.rollback(); !rolled)
                return fail(QueueError::Storage{"Transaction rollback failed: " + rolled.error().message() +
                                                " (rollback attempted because of failure to commit: " +
                                                committed.error().message() + ")"});
        }
        return std::unexpected(std::move(committed).error());
    }
    return result;
}

}  // namespace kestro::postgres
