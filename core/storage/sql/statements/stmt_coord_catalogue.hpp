#pragma once
// The INSERT and REPLACE statements, the topic and coordination selects and the fragments other
// statements embed, each rendered once per text shape with sample inputs, for the check that compiles
// every statement on both servers.
#include "core/storage/sql/statements/catalogue.hpp"

namespace kestro::sql {

Catalogue stmt_coord_catalogue(Dialect d);

}  // namespace kestro::sql
