#pragma once
// The statements of the archive, dead letters, dependencies, claims, steps, history and every DELETE,
// each rendered with sample inputs for every text shape it has.
#include "core/storage/sql/statements/catalogue.hpp"

namespace kestro::sql {

Catalogue stmt_aux_catalogue(Dialect d);

}  // namespace kestro::sql
