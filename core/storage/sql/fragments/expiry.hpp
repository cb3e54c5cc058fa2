#pragma once
// The end of a stored time span, start + duration, as the retention and expiry conditions compare it.
// Both operands are 64-bit columns and the duration is the user's, so on PostgreSQL the plain sum can
// leave the bigint range and fail the whole statement ("bigint out of range"), which would stop every
// sweep. PostgreSQL therefore adds in numeric, which cannot overflow; SQLite turns an overflowing
// integer sum into a real by itself and keeps the plain form.
#include "core/storage/sql/builder/expr.hpp"

namespace kestro::sql {

// (start + duration); PostgreSQL: (CAST(start AS numeric) + duration)
Expr span_end(const Column& start, const Column& duration);
// ((start + duration) < ?)
Expr span_end_before(const Column& start, const Column& duration, Bind reference);

}  // namespace kestro::sql
