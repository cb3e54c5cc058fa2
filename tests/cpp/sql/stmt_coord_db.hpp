/*
 * Opens a database for one dialect and runs statements on it, hiding which connection type sits
 * underneath. open() gives an object whose variant holds a connection, or null. Tests pass
 * statements to rows() or run(), which go through query() and execute(), visit the variant and
 * turn errors into test failures. The object also owns the file directory or schema name while the
 * connection lives.
 */
#pragma once
// A freshly migrated database of either dialect for the statement behaviour tests: a temp SQLite file,
// or a private schema on the test PostgreSQL server (dropped afterwards).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <variant>

#include "core/storage/postgres/pg_connection.hpp"
#include "core/storage/postgres/pg_schema.hpp"
#include "core/storage/sql/schema/job_migrations.hpp"
#include "core/storage/sql/schema/migration_runner.hpp"
#include "core/storage/sqlite/sqlite_connection.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::test {

class MigratedDb {
public:
    // Empty when the dialect's server is not available; the caller skips.
    static std::unique_ptr<MigratedDb> open(sql::Dialect d) {
        // The constructor is private, so make_unique cannot reach it. conn_ stays monostate until
        // a connection is moved in below.
        auto db = std::unique_ptr<MigratedDb>(new MigratedDb(d));
        if (d == sql::Dialect::Sqlite) {
            auto conn = sqlite::SqliteConnection::open(db->dir_.file("t.db"));
            // A failed open also returns null, which callers treat as a skip, so the failure is
            // recorded first to keep it visible.
            if (!conn) ADD_FAILURE() << conn.error().message();
            if (!conn) return nullptr;
            auto m = sql::run_migrations_sqlite(*conn, sql::kSchemaMigrationsTable, sql::job_migrations());
            if (!m) ADD_FAILURE() << m.error().message();
            db->conn_.emplace<sqlite::SqliteConnection>(std::move(*conn));
            return db;
        }
        auto url = pg_url();
        if (!url) return nullptr;
        auto conn = postgres::PgConnection::connect(*url);
        if (!conn) ADD_FAILURE() << conn.error().message();
        if (!conn) return nullptr;
        db->schema_ = unique_name("kt_coord_");
        EXPECT_TRUE(postgres::create_schema(*conn, db->schema_));
        // Must come before the migrations, so that unqualified table names resolve to the private
        // schema and not to the server's default.
        EXPECT_TRUE(postgres::set_search_path(*conn, db->schema_));
        auto m = sql::run_migrations_pg(*conn, sql::kSchemaMigrationsTable, sql::job_migrations());
        if (!m) ADD_FAILURE() << m.error().message();
        db->conn_.emplace<postgres::PgConnection>(std::move(*conn));
        return db;
    }

    ~MigratedDb() {
        // Runs before the members are destroyed, so the connection is still open. After an early
        // return from open() the variant holds monostate and nothing is dropped.
        if (auto* pg = std::get_if<postgres::PgConnection>(&conn_))
            (void)pg->execute_raw("DROP SCHEMA IF EXISTS " + postgres::quote_pg_identifier(schema_) + " CASCADE");
    }

    sql::Dialect dialect() const { return dialect_; }

    Result<std::vector<sql::Row>> query(const sql::Statement& s) {
        return std::visit([&](auto& c) -> Result<std::vector<sql::Row>> {
            // monostate has no query(), so this branch must be chosen at compile time for the
            // lambda to build for each alternative.
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) return fail(QueueError::Other{"closed"});
            else return c.query(s);
        }, conn_);
    }
    Result<std::int64_t> execute(const sql::Statement& s) {
        return std::visit([&](auto& c) -> Result<std::int64_t> {
            if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::monostate>) return fail(QueueError::Other{"closed"});
            else return c.execute(s);
        }, conn_);
    }
    // Runs the statement and decodes every row, failing the test on any error.
    template <class F>
    auto rows(const sql::Statement& s, F read) {
        // The element type is the value_type of what read returns, so a reader returning
        // Result<Foo> yields a vector of Foo.
        std::vector<typename decltype(read(std::declval<const sql::Row&>()))::value_type> out;
        auto r = query(s);
        EXPECT_TRUE(r) << (r ? "" : r.error().message()) << "\n  " << s.text;
        if (!r) return out;
        for (const auto& row : *r) {
            auto v = read(row);
            EXPECT_TRUE(v) << (v ? "" : v.error().message());
            if (v) out.push_back(std::move(*v));
        }
        return out;
    }
    std::int64_t run(const sql::Statement& s) {
        auto r = execute(s);
        EXPECT_TRUE(r) << (r ? "" : r.error().message()) << "\n  " << s.text;
        return r.value_or(-1);
    }

private:
    explicit MigratedDb(sql::Dialect d) : dialect_(d) {}
    sql::Dialect dialect_;
    TempDir dir_;
    std::string schema_;
    std::variant<std::monostate, sqlite::SqliteConnection, postgres::PgConnection> conn_;
};

}  // namespace kestro::test
