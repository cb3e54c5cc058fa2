#pragma once
// Every statement the SQL stores run, rendered once with sample inputs per shape, so that one test can
// have a real SQLite file and a real PostgreSQL server compile each text on the migrated schema.
#include <string>
#include <vector>

#include "core/storage/sql/value.hpp"

namespace kestro::sql {

struct CatalogueEntry {
    std::string name;     // the statement's name, with the shape variant after a '/', e.g. "jobs_insert/no_namespace"
    Statement statement;  // rendered for the dialect the catalogue was asked for
};

using Catalogue = std::vector<CatalogueEntry>;

}  // namespace kestro::sql
