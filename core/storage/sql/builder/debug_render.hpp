#pragma once
// The diagnostic form of a statement: its text, then each bind's type and byte length. Bind values
// are never printed: they carry payloads, results and whatever else users store.
#include <string>

#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// e.g. DELETE FROM "t" WHERE ("t"."id" = $1) [text 36 bytes]
std::string debug_render(const Statement& statement);

}  // namespace kestro::sql
