#pragma once
// Compiles every entry of a statement catalogue on a freshly migrated SQLite file and PostgreSQL
// schema. A typo, a wrong column, a bind count that does not match its placeholders or a text that
// one dialect refuses shows up here as a failure naming the statement.
#include <gtest/gtest.h>

#include "core/storage/postgres/pg_connection.hpp"
#include "core/storage/postgres/pg_schema.hpp"
#include "core/storage/sql/schema/job_migrations.hpp"
#include "core/storage/sql/schema/migration_runner.hpp"
#include "core/storage/sql/statements/catalogue.hpp"
#include "core/storage/sqlite/sqlite_connection.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::test {

inline void expect_catalogue_prepares_on_sqlite(const sql::Catalogue& catalogue) {
    TempDir dir;
    auto conn = sqlite::SqliteConnection::open(dir.file("catalogue.db"));
    ASSERT_TRUE(conn) << conn.error().message();
    auto migrated = sql::run_migrations_sqlite(*conn, sql::kSchemaMigrationsTable, sql::job_migrations());
    ASSERT_TRUE(migrated) << migrated.error().message();
    for (const auto& entry : catalogue) {
        auto ok = conn->check_prepares(entry.statement);
        EXPECT_TRUE(ok) << entry.name << ": " << (ok ? "" : ok.error().message()) << "\n  " << entry.statement.text;
    }
}

// Skips (as the other PostgreSQL tests do) when the test server is not running.
inline void expect_catalogue_prepares_on_pg(const sql::Catalogue& catalogue) {
    auto url = pg_url();
    if (!url) GTEST_SKIP() << "KESTRO_TEST_PG_URL not set (run under make test)";
    auto conn = postgres::PgConnection::connect(*url);
    ASSERT_TRUE(conn) << conn.error().message();
    const std::string schema = unique_name("kt_catalogue_");
    ASSERT_TRUE(postgres::create_schema(*conn, schema));
    ASSERT_TRUE(postgres::set_search_path(*conn, schema));
    auto migrated = sql::run_migrations_pg(*conn, sql::kSchemaMigrationsTable, sql::job_migrations());
    EXPECT_TRUE(migrated) << (migrated ? "" : migrated.error().message());
    if (migrated) {
        for (const auto& entry : catalogue) {
            auto ok = conn->check_prepares(entry.statement);
            EXPECT_TRUE(ok) << entry.name << ": " << (ok ? "" : ok.error().message()) << "\n  " << entry.statement.text;
        }
    }
    EXPECT_TRUE(conn->execute_raw("DROP SCHEMA IF EXISTS " + postgres::quote_pg_identifier(schema) + " CASCADE"));
}

}  // namespace kestro::test
