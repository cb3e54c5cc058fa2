#pragma once
// The job selects, the UPDATE statements and the composed selects, each rendered once per text shape
// with sample inputs, for the check that compiles every statement on both servers.
#include "core/storage/sql/statements/catalogue.hpp"

namespace kestro::sql {

Catalogue stmt_jobs_catalogue(Dialect d);

}  // namespace kestro::sql
