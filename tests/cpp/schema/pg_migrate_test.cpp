// The migration procedure on the test PostgreSQL, each test in a fresh schema: the schema it
// builds, read back from information_schema and pg_indexes, resumption, failure, concurrency, and
// the schema-name check.
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/storage/sql/schema/job_migrations.hpp"
#include "core/storage/sql/schema/migration_runner.hpp"
#include "tests/cpp/schema/expected_schema.hpp"
#include "tests/cpp/schema/schema_test_support.hpp"

namespace kestro::sql {
namespace {

using test::int_of;
using test::rows_of;
using test::split;
using test::text_of;

// name, data_type, NN and the default as PostgreSQL reports them; the primary key is read elsewhere.
std::string expected_pg_columns(const std::string& columns_text) {
    // Keys are the schema's own type words, values the spelling information_schema uses in
    // data_type. blob and blob1 both land on bytea, so this comparison can't tell them apart. A
    // word missing from the map makes words.at throw rather than compare against a wrong type.
    static const std::map<std::string, std::string> words = {{"text", "text"},      {"blob", "bytea"},
                                                             {"blob1", "bytea"},    {"int", "integer"},
                                                             {"bigint", "bigint"},  {"double", "double precision"},
                                                             {"bool", "boolean"}};
    std::string all;
    // An entry is the column name, its type word, then flags and default, separated by spaces:
    // "paused bool NN FALSE" becomes "paused boolean NN false". A default containing a comma and a
    // space would be cut in two here.
    for (const auto& column : split(columns_text, ", ")) {
        auto parts = split(column, " ");
        std::string c = parts[0] + " " + words.at(parts[1]);
        for (std::size_t i = 2; i < parts.size(); ++i) {
            if (parts[i] == "PK") continue;
            std::string p = parts[i];
            // PostgreSQL reports boolean defaults in lower case; other words, such as quoted text
            // defaults, must keep their case.
            if (p == "TRUE" || p == "FALSE") std::transform(p.begin(), p.end(), p.begin(), ::tolower);
            c += " " + p;
        }
        all += (all.empty() ? "" : ", ") + c;
    }
    return all;
}

// Builds from the live catalog the same one-line form that expected_pg_columns builds from the
// expected text, so one string comparison covers names, types, nullability, defaults and column
// order. A table that doesn't exist yields no rows and so an empty string.
std::string pg_columns(postgres::PgConnection& conn, const std::string& schema, const std::string& table) {
    std::string all;
    const auto rows = rows_of(conn,
                              "SELECT column_name::text, data_type::text, is_nullable::text, column_default::text "
                              "FROM information_schema.columns WHERE table_schema = $1 AND table_name = $2 "
                              "ORDER BY ordinal_position",
                              {Bind{BindType::Text, schema}, Bind{BindType::Text, table}});
    // PostgreSQL appends a cast to many stored defaults. This pattern cuts a trailing lower-case
    // type name, spaces included, so 'log'::text becomes 'log' and keeps its quotes. The next one
    // unquotes a number: '0.8'::double precision turns into '0.8' and then 0.8. The order matters,
    // because the quoted number only matches once nothing follows its closing quote.
    static const std::regex cast(R"(^(.*)::[a-z ]+$)");
    static const std::regex quoted_number(R"(^'(-?[0-9.]+)'$)");
    for (const auto& row : rows) {
        std::string c = text_of(row.values[0]) + " " + text_of(row.values[1]);
        if (text_of(row.values[2]) == "NO") c += " NN";
        // NULL means the column has no default, which the expected text expresses by having no
        // word there.
        if (!std::holds_alternative<Null>(row.values[3])) {
            std::string d = std::regex_replace(text_of(row.values[3]), cast, "$1");
            d = std::regex_replace(d, quoted_number, "$1");
            c += " " + d;
        }
        all += (all.empty() ? "" : ", ") + c;
    }
    return all;
}

class PgMigrate : public test::PgSchemaFixture {};

// Migrates an empty schema, reads it back from the catalogs, then migrates again and replays the
// statements. The expectations live in the test::expected_* lists, so a schema change has to be
// made there as well.
TEST_F(PgMigrate, FreshSchemaGetsTheWholeSchemaOnce) {
    auto applied = run_migrations_pg(*conn_, kSchemaMigrationsTable, job_migrations());
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(*applied, test::expected_migration_names());
    // The filter on applied_at means a row recorded with a zero or tiny time isn't counted. Adding
    // a migration changes the 17.
    EXPECT_EQ(int_of(*conn_, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at > 1600000000000"), 17);

    // Read without a name filter and compared as a whole set, so an unexpected table fails the
    // test just as a missing one does. The migration bookkeeping table is among them.
    std::set<std::string> tables;
    for (const auto& row : rows_of(*conn_, "SELECT table_name::text FROM information_schema.tables WHERE table_schema = $1",
                                   {Bind{BindType::Text, schema_}}))
        tables.insert(text_of(row.values[0]));
    std::set<std::string> expected_tables;
    for (const auto& t : test::expected_tables()) {
        expected_tables.insert(t.name);
        EXPECT_EQ(pg_columns(*conn_, schema_, t.name), expected_pg_columns(t.columns)) << t.name;
        // The primary key, in key order.
        std::string key;
        // indkey holds the column numbers of the key in key order. WITH ORDINALITY keeps each
        // one's position through the joins, and without ORDER BY k.ord a composite key could come
        // back in any order.
        for (const auto& row : rows_of(*conn_,
                                       "SELECT a.attname::text FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
                                       "JOIN pg_namespace n ON n.oid = c.relnamespace "
                                       "JOIN unnest(i.indkey) WITH ORDINALITY k(attnum, ord) ON true "
                                       "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = k.attnum "
                                       "WHERE i.indisprimary AND n.nspname = $1 AND c.relname = $2 ORDER BY k.ord",
                                       {Bind{BindType::Text, schema_}, Bind{BindType::Text, t.name}}))
            key += (key.empty() ? "" : ",") + text_of(row.values[0]);
        std::string expected_key;
        // Relies on PK being the last word of an entry and on key columns being listed in key
        // order. "topic text NN PK, message_id text NN PK" gives "topic,message_id".
        for (const auto& column : split(t.columns, ", "))
            if (column.ends_with(" PK")) expected_key += (expected_key.empty() ? "" : ",") + split(column, " ")[0];
        EXPECT_EQ(key, expected_key) << t.name;
    }
    EXPECT_EQ(tables, expected_tables);

    // Index name to its table and whether it is unique. Indexed columns and WHERE clauses are not
    // compared here. The _pkey filter leaves out the indexes PostgreSQL names itself for primary
    // keys, which were checked above through their columns.
    std::map<std::string, std::pair<std::string, bool>> indexes;
    for (const auto& row : rows_of(*conn_,
                                   "SELECT indexname::text, tablename::text, indexdef FROM pg_indexes "
                                   "WHERE schemaname = $1 AND indexname NOT LIKE '%_pkey'",
                                   {Bind{BindType::Text, schema_}}))
        indexes[text_of(row.values[0])] = {text_of(row.values[1]), text_of(row.values[2]).starts_with("CREATE UNIQUE")};
    std::map<std::string, std::pair<std::string, bool>> expected_indexes;
    for (const auto& i : test::expected_indexes()) expected_indexes[i.name] = {i.table, i.unique};
    EXPECT_EQ(indexes, expected_indexes);

    // The tuning migration ran here.
    auto options = rows_of(*conn_,
                           "SELECT array_to_string(c.reloptions, ',') FROM pg_class c JOIN pg_namespace n ON "
                           "n.oid = c.relnamespace WHERE n.nspname = $1 AND c.relname = 'jobs'",
                           {Bind{BindType::Text, schema_}});
    // Searched as a substring because the table may carry other storage options next to this one.
    EXPECT_NE(text_of(options.at(0).values[0]).find("fillfactor=85"), std::string::npos);

    // The runner returns only the names applied by this call, so an up-to-date schema gives an
    // empty list and not an error.
    auto again = run_migrations_pg(*conn_, kSchemaMigrationsTable, job_migrations());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->empty());
    // Statements of every migration repeat without failing (two processes that raced before the lock).
    for (const Migration& m : job_migrations()) {
        // Executed directly, not through the runner, so the tolerance a statement carries plays no
        // part: each PostgreSQL text has to be repeatable by itself, as ADD COLUMN IF NOT EXISTS
        // is.
        for (const auto& s : m.up(true)) {
            EXPECT_TRUE(conn_->execute_raw(s.sql)) << s.sql;
        }
    }
}

TEST_F(PgMigrate, SchemaStoppedAfterAMigrationContinuesWithTheNext) {
    auto all = job_migrations();
    // Running only a prefix of the list leaves the schema as a process that knew just ten
    // migrations would.
    auto first = run_migrations_pg(*conn_, kSchemaMigrationsTable, all.first(10));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->size(), 10u);
    auto rest = run_migrations_pg(*conn_, kSchemaMigrationsTable, all);
    ASSERT_TRUE(rest) << rest.error().message();
    const auto& names = test::expected_migration_names();
    // The second call must report exactly the names from index 10 on, seven of the 17. Any of the
    // first ten showing up would mean a recorded migration ran again.
    EXPECT_EQ(*rest, std::vector<std::string>(names.begin() + 10, names.end()));
}

TEST_F(PgMigrate, UniqueKeyAndShedRulesHold) {
    ASSERT_TRUE(run_migrations_pg(*conn_, kSchemaMigrationsTable, job_migrations()));
    struct Case {
        std::string id;
        // Spliced into the INSERT as raw SQL, so that a NULL namespace and an empty one ('') can
        // be told apart.
        std::string namespace_sql;
        int status;
        bool stored;
    };
    // Order matters, since each row is checked against those stored before it, all with unique_key
    // 'k'. The index covers status 0 and 1 only and keys on whether namespace is NULL, then its
    // text. a2 collides with a1 although their statuses differ, and n2 with n1 because two NULL
    // namespaces count as equal. e1 is stored since '' is not NULL, and a3 since status 2 lies
    // outside the index.
    const std::vector<Case> cases = {
        {"a1", "'a'", 0, true},  {"b1", "'b'", 0, true},   {"a2", "'a'", 1, false}, {"n1", "NULL", 0, true},
        {"n2", "NULL", 0, false}, {"e1", "''", 0, true},   {"a3", "'a'", 2, true},
    };
    for (const auto& c : cases) {
        // Runs outside a transaction, so a refused row doesn't abort the inserts that follow it.
        auto ok = conn_->execute_raw(fmt::format(
            "INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, unique_key, namespace) "
            "VALUES ('{}', 't', '', {}, 1, 1, 'k', {})",
            c.id, c.status, c.namespace_sql));
        EXPECT_EQ(static_cast<bool>(ok), c.stored) << c.id;
        if (!ok) {
            // Pins the reason: a refusal by some other constraint or a mistake in the SQL would
            // carry a different state.
            EXPECT_EQ(conn_->last_sqlstate(), postgres::kUniqueViolation);
        }
    }
    // The shed backfill with its escape-string literals, rerun on rows written after the migration.
    ASSERT_TRUE(conn_->execute_raw(
        "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at) VALUES "
        "('codel', 'j', 'q', 't', '', 'codel: x', 0, 1), ('rate', 'j', 'q', 't', '', 'rate_limit: y', 0, 1), "
        "('rateX', 'j', 'q', 't', '', 'rateXlimit: z', 0, 1), ('none', 'j', 'q', 't', '', NULL, 0, 1)"));
    // The rows above start with shed at its default FALSE, and index 2 is the migration's
    // backfill. 'codel: x' and 'rate_limit: y' match its patterns. 'rateXlimit: z' doesn't,
    // because the escaped underscore stands for itself and not for any character, and a NULL error
    // matches nothing.
    for (const Migration& m : job_migrations()) {
        if (m.name == "0011_dlq_shed") {
            ASSERT_TRUE(conn_->execute_raw(m.up(true).at(2).sql));
        }
    }
    // Booleans arrive from the connection as the integers 1 and 0. The map makes the comparison
    // independent of row order, which the query leaves open.
    std::map<std::string, std::int64_t> shed;
    for (const auto& row : rows_of(*conn_, "SELECT id, shed FROM dead_letter"))
        shed[text_of(row.values[0])] = std::get<std::int64_t>(row.values[1]);
    EXPECT_EQ(shed, (std::map<std::string, std::int64_t>{{"codel", 1}, {"rate", 1}, {"rateX", 0}, {"none", 0}}));
}

std::vector<MigrationStatement> up_ok(bool) { return {raw_sql("CREATE TABLE a (x integer)")}; }
// Two statements succeed before the third fails, so there is a table and a row for the rollback to
// undo.
std::vector<MigrationStatement> up_fails_late(bool) {
    return {raw_sql("CREATE TABLE b (x integer)"), raw_sql("INSERT INTO b VALUES (1)"), raw_sql("SELECT * FROM no_such_table")};
}

TEST_F(PgMigrate, FailingStatementLeavesNothingOfItsMigration) {
    // Listed in reverse on purpose: 0001_ok can only be recorded before the failure if the runner
    // orders by name and not by list position.
    const Migration migrations[] = {{"0002_fails", up_fails_late}, {"0001_ok", up_ok}};
    auto failed = run_migrations_pg(*conn_, "bk", migrations);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<QueueError::Storage>());
    EXPECT_NE(failed.error().message().find("no_such_table"), std::string::npos) << failed.error().message();
    EXPECT_FALSE(conn_->in_transaction());
    // The one row is 0001_ok, which stays committed when the later migration fails. Table b is
    // gone with its own record, since PostgreSQL rolls back DDL too.
    EXPECT_EQ(int_of(*conn_, "SELECT COUNT(*) FROM bk"), 1);
    EXPECT_EQ(int_of(*conn_, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = 'b'"), 0);

    // The clash is reported even though bk already records 0001_ok, where skipping recorded names
    // alone would pass over both entries in silence.
    const Migration twice[] = {{"0001_ok", up_ok}, {"0001_ok", up_fails_late}};
    auto dup = run_migrations_pg(*conn_, "bk", twice);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "config error: duplicate migration version: 0001_ok");
}

TEST_F(PgMigrate, FourWorkersMigratingOneFreshSchemaAtOnceAllSucceed) {
    constexpr int kWorkers = 4;
    // A schema nobody has created yet: every worker creates it, then migrates.
    const std::string shared = test::unique_name("kt_race_");
    // One slot per worker, each written only by its own thread, so no lock is needed; the joins
    // below make the writes visible to the checks.
    std::vector<Result<std::vector<std::string>>> results(kWorkers, std::vector<std::string>{});
    // Holds the connected workers until all are ready, so that their schema creation and
    // migrations really overlap.
    std::barrier start(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            auto conn = postgres::PgConnection::connect(url_);
            if (!conn) {
                // Leaves the barrier for good. Without this the other workers would wait forever
                // for a thread that has already returned.
                start.arrive_and_drop();
                results[w] = fail(conn.error().error);
                return;
            }
            start.arrive_and_wait();
            // A lambda of its own because KESTRO_TRY returns the error to its caller, which the
            // thread function, returning nothing, can't do. Setting the search path first works
            // because PostgreSQL accepts a schema there that doesn't exist yet.
            auto run = [&]() -> Result<std::vector<std::string>> {
                KESTRO_TRY(postgres::set_search_path(*conn, shared));
                KESTRO_TRY(postgres::create_schema(*conn, shared));
                return run_migrations_pg(*conn, kSchemaMigrationsTable, job_migrations());
            };
            results[w] = run();
        });
    }
    for (auto& t : workers) t.join();
    // A multiset, so a migration applied by two workers would appear twice and fail the
    // comparison, which a plain set would hide. How the work is divided among the workers is left
    // open.
    std::multiset<std::string> applied;
    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_TRUE(results[w]) << "worker " << w << ": " << results[w].error().message();
        if (results[w]) applied.insert(results[w]->begin(), results[w]->end());
    }
    EXPECT_EQ(applied, std::multiset<std::string>(test::expected_migration_names().begin(),
                                                  test::expected_migration_names().end()));
    // The workers made this schema beside the fixture's schema_, so the test removes it itself.
    ASSERT_TRUE(conn_->execute_raw("DROP SCHEMA " + postgres::quote_pg_identifier(shared) + " CASCADE"));
}

TEST_F(PgMigrate, BadSchemaNamesAreRefusedBeforeAnySql) {
    struct Case {
        std::string name;
        std::string message;
    };
    const std::string invalid = "only alphanumeric characters and underscores are allowed";
    // Each non-empty name has at least one character outside ASCII letters, digits and underscore.
    // The accented letter counts as invalid too: it arrives as two bytes, neither of them ASCII.
    const std::vector<Case> cases = {
        {"", "config error: Schema name cannot be empty"},
        {"a\"b", "config error: Invalid schema name 'a\"b': " + invalid},
        {"two words", "config error: Invalid schema name 'two words': " + invalid},
        {"x; DROP SCHEMA public CASCADE; --", "config error: Invalid schema name 'x; DROP SCHEMA public CASCADE; --': " + invalid},
        {"with-hyphen", "config error: Invalid schema name 'with-hyphen': " + invalid},
        {"dot.ted", "config error: Invalid schema name 'dot.ted': " + invalid},
        {"caf\xc3\xa9", "config error: Invalid schema name 'caf\xc3\xa9': " + invalid},
    };
    for (const auto& c : cases) {
        // Both calls must refuse with the same message, so the name check can't differ between
        // creating a schema and selecting it.
        for (auto status : {postgres::create_schema(*conn_, c.name), postgres::set_search_path(*conn_, c.name)}) {
            ASSERT_FALSE(status) << c.name;
            EXPECT_EQ(status.error().message(), c.message);
        }
        EXPECT_FALSE(postgres::create_schema_sql(c.name));
    }
    // Exactly one match means public still exists and no schema was created from the names
    // beginning with x; or a". A dropped public would give 0.
    EXPECT_EQ(int_of(*conn_, "SELECT COUNT(*) FROM pg_namespace WHERE nspname = 'public' OR nspname LIKE 'x;%' OR nspname LIKE 'a\"%'"), 1);
    // A leading underscore, capitals and digits are all allowed.
    EXPECT_TRUE(postgres::check_schema_name("_Schema_01"));
    EXPECT_EQ(*postgres::set_search_path_sql("kestro"), "SET search_path TO \"kestro\"");
    EXPECT_EQ(*postgres::create_schema_sql("kestro"), "CREATE SCHEMA IF NOT EXISTS \"kestro\"");
}

}  // namespace
}  // namespace kestro::sql
