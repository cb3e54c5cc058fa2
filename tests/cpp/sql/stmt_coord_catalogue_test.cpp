// Every statement of the coordination and insert share compiles on a migrated SQLite file and
// PostgreSQL schema, in each of its text shapes.
#include "core/storage/sql/statements/stmt_coord_catalogue.hpp"

#include "tests/cpp/sql/catalogue_support.hpp"

namespace kestro::test {
namespace {

TEST(StmtCoordCatalogue, PreparesOnSqlite) { expect_catalogue_prepares_on_sqlite(sql::stmt_coord_catalogue(sql::Dialect::Sqlite)); }

TEST(StmtCoordCatalogue, PreparesOnPostgres) { expect_catalogue_prepares_on_pg(sql::stmt_coord_catalogue(sql::Dialect::Postgres)); }

}  // namespace
}  // namespace kestro::test
