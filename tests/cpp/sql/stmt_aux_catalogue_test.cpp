// Every statement of the archive, dead-letter, dependency, claim, step, history, DELETE and raw
// families compiles on a migrated SQLite file and PostgreSQL schema with its bind types.
#include "core/storage/sql/statements/stmt_aux_catalogue.hpp"

#include "tests/cpp/sql/catalogue_support.hpp"

namespace kestro::test {
namespace {

TEST(StmtAuxCatalogue, PreparesOnSqlite) { expect_catalogue_prepares_on_sqlite(sql::stmt_aux_catalogue(sql::Dialect::Sqlite)); }

TEST(StmtAuxCatalogue, PreparesOnPostgres) { expect_catalogue_prepares_on_pg(sql::stmt_aux_catalogue(sql::Dialect::Postgres)); }

}  // namespace
}  // namespace kestro::test
