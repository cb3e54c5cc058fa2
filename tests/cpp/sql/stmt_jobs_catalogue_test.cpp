// Every job select, UPDATE and composed select compiles on a migrated SQLite file and PostgreSQL schema.
#include "core/storage/sql/statements/stmt_jobs_catalogue.hpp"
#include "tests/cpp/sql/catalogue_support.hpp"

namespace kestro::test {
namespace {

TEST(StmtJobsCatalogue, PreparesOnSqlite) { expect_catalogue_prepares_on_sqlite(sql::stmt_jobs_catalogue(sql::Dialect::Sqlite)); }

TEST(StmtJobsCatalogue, PreparesOnPostgres) { expect_catalogue_prepares_on_pg(sql::stmt_jobs_catalogue(sql::Dialect::Postgres)); }

}  // namespace
}  // namespace kestro::test
