// The migration procedure on a real SQLite file: the schema it builds, read back from SQLite's own
// catalogue, and how runs resume, tolerate and fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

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

// The expected column definitions spelled as SQLite reports them through pragma table_info.
std::string expected_sqlite_columns(const std::string& columns_text) {
    // Both int and bigint become integer, as SQLite columns make no difference between them. The
    // lookup uses at(), so a type word not listed here throws instead of passing unchecked.
    static const std::map<std::string, std::string> words = {{"text", "text"},     {"blob", "blob"},
                                                             {"blob1", "blob(1)"}, {"int", "integer"},
                                                             {"bigint", "integer"}, {"double", "double"},
                                                             {"bool", "boolean"}};
    std::vector<std::string> out;
    // Each column is a name, a type word and then optional marks, and only the second piece is
    // translated: "created_at bigint NN" becomes "created_at integer NN". The pieces are joined
    // again with the separators they were split at, so a default may contain a space but not a
    // comma followed by one.
    for (const auto& column : split(columns_text, ", ")) {
        auto parts = split(column, " ");
        parts[1] = words.at(parts[1]);
        std::string joined;
        for (const auto& p : parts) joined += (joined.empty() ? "" : " ") + p;
        out.push_back(joined);
    }
    std::string all;
    for (const auto& c : out) all += (all.empty() ? "" : ", ") + c;
    return all;
}

// Builds the same text from the live table, so the marks must be appended in the order the
// expected text uses: NN, default, PK. A column declared queue text NOT NULL DEFAULT 'default'
// gives "queue text NN 'default'", with the quotes, because SQLite reports a default as its SQL
// text. A table that does not exist yields no rows and so an empty string.
std::string sqlite_columns(sqlite::SqliteConnection& conn, const std::string& table) {
    std::string all;
    // The word notnull is quoted because it is also an SQLite operator. The table name is pasted
    // into the text, so it must not contain a quote.
    for (const auto& row : rows_of(conn, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')")) {
        std::string type = text_of(row.values[1]);  // SQLite reports known type words in capitals
        // Taking the character as unsigned char matters: tolower is undefined for negative values.
        std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
        std::string c = text_of(row.values[0]) + " " + type;
        if (std::get<std::int64_t>(row.values[2]) != 0) c += " NN";
        if (!std::holds_alternative<Null>(row.values[3])) c += " " + text_of(row.values[3]);
        // pk is the column's position within the primary key, counted from 1, and 0 for a column
        // outside it; any non-zero value therefore marks a key column.
        if (std::get<std::int64_t>(row.values[4]) != 0) c += " PK";
        all += (all.empty() ? "" : ", ") + c;
    }
    return all;
}

class SqliteMigrate : public ::testing::Test {
protected:
    std::string path() const { return dir_.file("kestro.db"); }
    // Each call opens a further connection to the same file, which lasts as long as the fixture's
    // directory.
    sqlite::SqliteConnection connect() const { return test::sqlite_store_connection(path()); }
    test::TempDir dir_;
};

TEST_F(SqliteMigrate, FreshDatabaseGetsTheWholeSchemaOnce) {
    auto conn = connect();
    auto applied = run_migrations_sqlite(conn, kSchemaMigrationsTable, job_migrations());
    ASSERT_TRUE(applied) << applied.error().message();
    EXPECT_EQ(*applied, test::expected_migration_names());

    std::vector<std::string> recorded;
    for (const auto& row : rows_of(conn, "SELECT version, applied_at FROM schema_migrations ORDER BY version")) {
        recorded.push_back(text_of(row.values[0]));
        EXPECT_GT(std::get<std::int64_t>(row.values[1]), 1'600'000'000'000) << text_of(row.values[0]);
    }
    EXPECT_EQ(recorded, test::expected_migration_names());  // 0004 recorded though it ran nothing here

    // Nothing is filtered out of the catalogue here, so the bookkeeping table has to be among the
    // expected tables too.
    std::set<std::string> tables;
    for (const auto& row : rows_of(conn, "SELECT name FROM sqlite_master WHERE type = 'table'"))
        tables.insert(text_of(row.values[0]));
    std::set<std::string> expected_tables;
    for (const auto& t : test::expected_tables()) {
        expected_tables.insert(t.name);
        // Columns are compared table by table first, so a difference is reported under the table's
        // name; the comparison of the two sets afterwards catches tables nobody expected.
        EXPECT_EQ(sqlite_columns(conn, t.name), expected_sqlite_columns(t.columns)) << t.name;
    }
    EXPECT_EQ(tables, expected_tables);

    std::map<std::string, std::pair<std::string, bool>> indexes;
    // The indexes SQLite makes by itself for PRIMARY KEY and UNIQUE constraints have a NULL sql,
    // and the condition leaves them out.
    for (const auto& row : rows_of(conn, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"))
        indexes[text_of(row.values[0])] = {text_of(row.values[1]), text_of(row.values[2]).starts_with("CREATE UNIQUE")};
    std::map<std::string, std::pair<std::string, bool>> expected_indexes;
    // An index is compared by name, table and uniqueness. Its columns and condition are not part
    // of this comparison; UniqueKeyIsLiveOncePerNamespace tests the unique key by its behaviour.
    for (const auto& i : test::expected_indexes()) expected_indexes[i.name] = {i.table, i.unique};
    EXPECT_EQ(indexes, expected_indexes);

    // A second run over the same list finds every name recorded and must report nothing applied.
    auto again = run_migrations_sqlite(conn, kSchemaMigrationsTable, job_migrations());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->empty());
    // The count has to be raised, here and in the other tests that spell it out, whenever a
    // migration is added.
    EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM schema_migrations"), 17);
}

TEST_F(SqliteMigrate, DatabaseStoppedAfterAMigrationContinuesWithTheNext) {
    // Each stop point gets a file of its own. After stopping at 4, the full list must apply the
    // remaining 13 of 17, beginning with the fifth name.
    for (std::size_t stopped_after : {1u, 4u, 12u, 16u}) {
        test::TempDir dir;
        auto conn = test::sqlite_store_connection(dir.file("db"));
        auto all = job_migrations();
        // Taking a prefix stands for a stop only while job_migrations lists its entries in name
        // order, since the run itself goes by name.
        auto first = run_migrations_sqlite(conn, kSchemaMigrationsTable, all.first(stopped_after));
        ASSERT_TRUE(first) << first.error().message();
        EXPECT_EQ(first->size(), stopped_after);
        auto rest = run_migrations_sqlite(conn, kSchemaMigrationsTable, all);
        ASSERT_TRUE(rest) << rest.error().message();
        const auto& names = test::expected_migration_names();
        EXPECT_EQ(*rest, std::vector<std::string>(names.begin() + static_cast<long>(stopped_after), names.end()));
    }
}

// A database made by an older version: tables with fewer columns, data in them, no bookkeeping.
TEST_F(SqliteMigrate, OlderDatabaseIsWidenedAndBackfilled) {
    auto conn = connect();
    ASSERT_TRUE(conn.execute_batch(R"(
        CREATE TABLE jobs (id text NOT NULL PRIMARY KEY, queue text NOT NULL DEFAULT 'default', task_name text NOT NULL,
            payload blob NOT NULL, status integer NOT NULL DEFAULT 0, priority integer NOT NULL DEFAULT 0,
            created_at integer NOT NULL, scheduled_at integer NOT NULL, started_at integer, completed_at integer,
            retry_count integer NOT NULL DEFAULT 0, max_retries integer NOT NULL DEFAULT 3, result blob, error text,
            timeout_ms integer NOT NULL DEFAULT 300000, unique_key text, progress integer, metadata text);
        CREATE TABLE job_dependencies (id text NOT NULL PRIMARY KEY, job_id text NOT NULL, depends_on_job_id text NOT NULL);
        CREATE TABLE dead_letter (id text NOT NULL PRIMARY KEY, original_job_id text NOT NULL, queue text NOT NULL,
            task_name text NOT NULL, payload blob NOT NULL, error text, retry_count integer NOT NULL,
            failed_at integer NOT NULL, metadata text);
        CREATE TABLE job_payloads (job_id text PRIMARY KEY, data blob);
        INSERT INTO job_payloads VALUES ('x', x'00');
        INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at) VALUES
            ('pending-dep', 't', x'', 0, 1, 1), ('running-dep', 't', x'', 1, 1, 1), ('pending-free', 't', x'', 0, 1, 1);
        INSERT INTO job_dependencies VALUES ('d1', 'pending-dep', 'other'), ('d2', 'running-dep', 'other');
        INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at) VALUES
            ('codel', 'j', 'q', 't', x'', 'codel: shed at admission', 0, 1),
            ('rate', 'j', 'q', 't', x'', 'rate_limit: over budget', 0, 1),
            ('rateX', 'j', 'q', 't', x'', 'rateXlimit: not a shed', 0, 1),
            ('plain', 'j', 'q', 't', x'', 'boom', 0, 1),
            ('null', 'j', 'q', 't', x'', NULL, 0, 1);
    )"));
    auto applied = run_migrations_sqlite(conn, kSchemaMigrationsTable, job_migrations());
    ASSERT_TRUE(applied) << applied.error().message();
    // With no bookkeeping table to skip by, all 17 run against tables that partly exist already,
    // so creating a table or adding a column must cope with finding it there.
    EXPECT_EQ(applied->size(), 17u);

    std::map<std::string, std::int64_t> has_deps;
    for (const auto& row : rows_of(conn, "SELECT id, has_deps FROM jobs")) has_deps[text_of(row.values[0])] = std::get<std::int64_t>(row.values[1]);
    // The backfill needs both a dependency row and status 0. running-dep has a dependency but
    // status 1, and pending-free has status 0 but no dependency, so both keep 0.
    EXPECT_EQ(has_deps, (std::map<std::string, std::int64_t>{{"pending-dep", 1}, {"running-dep", 0}, {"pending-free", 0}}));

    std::map<std::string, std::int64_t> shed;
    for (const auto& row : rows_of(conn, "SELECT id, shed FROM dead_letter")) shed[text_of(row.values[0])] = std::get<std::int64_t>(row.values[1]);
    // rateX guards the underscore: in a LIKE pattern an unescaped one matches any character, and
    // "rateXlimit:" would then count as shed. The row whose error is NULL must end with 0 and not
    // NULL, which the std::get above would throw on.
    EXPECT_EQ(shed, (std::map<std::string, std::int64_t>{{"codel", 1}, {"rate", 1}, {"rateX", 0}, {"plain", 0}, {"null", 0}}));

    // The old table is dropped even though it held a row.
    EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'job_payloads'"), 0);
    // The jobs table above starts with 18 columns, so nine are added; dead_letter goes from 9 to
    // 21.
    EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM pragma_table_info('jobs')"), 27);
    EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM pragma_table_info('dead_letter')"), 21);
    // Rows already present take the defaults of the added NOT NULL columns.
    EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM dead_letter WHERE dlq_retry_count = 0 AND max_retries = 3"), 5);
}

TEST_F(SqliteMigrate, UniqueKeyIsLiveOncePerNamespace) {
    auto conn = connect();
    ASSERT_TRUE(run_migrations_sqlite(conn, kSchemaMigrationsTable, job_migrations()));
    struct Case {
        std::string id;
        // This is SQL text and not a value: it carries its own quotes so that a bare NULL can be
        // written as well.
        std::string namespace_sql;
        int status;
        bool stored;
    };
    // The rows go into one table in this order, all with the key 'k', so each outcome depends on
    // the rows before it. a2 is refused because a1 holds the key in namespace 'a'. n2 is refused
    // after n1, although a plain unique index treats NULLs as distinct, and e1 is stored, so NULL
    // must not be folded into the empty string. a3 and a4 are stored while a1 is still there, so
    // statuses 2 and 5 do not take part.
    const std::vector<Case> cases = {
        {"a1", "'a'", 0, true},   {"b1", "'b'", 0, true},   {"a2", "'a'", 1, false},
        {"n1", "NULL", 0, true},  {"n2", "NULL", 0, false}, {"e1", "''", 0, true},
        {"a3", "'a'", 2, true},   {"a4", "'a'", 5, true},
    };
    for (const auto& c : cases) {
        auto ok = conn.execute_batch(fmt::format(
            "INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, unique_key, namespace) "
            "VALUES ('{}', 't', x'', {}, 1, 1, 'k', {})",
            c.id, c.status, c.namespace_sql));
        EXPECT_EQ(static_cast<bool>(ok), c.stored) << c.id;
        if (!ok) {
            // Makes sure the refusal comes from uniqueness and not from some other constraint or a
            // mistake in the text. The code belongs to the connection's latest call, so it is read
            // before anything else runs.
            EXPECT_TRUE(sqlite::is_unique_violation_code(conn.last_error_code())) << ok.error().message();
        }
    }
}

// Test migrations: plain functions, since a migration holds no state of its own.
std::atomic<bool> g_third_fails{true};
std::vector<MigrationStatement> up_create_a(bool) { return {raw_sql("CREATE TABLE a (x integer)")}; }
std::vector<MigrationStatement> up_create_b(bool) { return {raw_sql("CREATE TABLE b (x integer)")}; }
// The second statement fails because 0001_a has already created table a. It comes after a
// statement that succeeds, so there is something to undo. The flag is read each time the function
// is called, which lets the same migration fail in one run and pass in the next.
std::vector<MigrationStatement> up_third(bool) {
    return {raw_sql("CREATE TABLE c (x integer)"), raw_sql(g_third_fails ? "CREATE TABLE a (x integer)" : "SELECT 1")};
}
std::vector<MigrationStatement> up_create_d(bool) { return {raw_sql("CREATE TABLE d (x integer)")}; }
std::vector<MigrationStatement> up_create_e(bool) { return {raw_sql("CREATE TABLE e (x integer)")}; }
// Both ALTER statements fail, each with the error its tolerance names: a already has x, and has no
// column nope. Table f shows whether the rest of the migration was kept.
std::vector<MigrationStatement> up_readd_column(bool) {
    return {raw_sql("CREATE TABLE f (x integer)"), {"ALTER TABLE a ADD COLUMN x integer", MigrationTolerance::DuplicateColumn},
            {"ALTER TABLE a DROP COLUMN nope", MigrationTolerance::NoSuchColumn}};
}
// The same failing ALTER, given without a tolerance.
std::vector<MigrationStatement> up_readd_column_untolerated(bool) {
    return {raw_sql("CREATE TABLE g (x integer)"), raw_sql("ALTER TABLE a ADD COLUMN x integer")};
}
// Here a tolerance is given, but for the other error: adding x again reports a duplicate column,
// not a missing one.
std::vector<MigrationStatement> up_wrong_tolerance(bool) {
    return {raw_sql("CREATE TABLE h (x integer)"), {"ALTER TABLE a ADD COLUMN x integer", MigrationTolerance::NoSuchColumn}};
}

// The name is pasted between quotes, so pass plain names only.
bool table_exists(sqlite::SqliteConnection& conn, const std::string& name) {
    return int_of(conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = '" + name + "'") > 0;
}

TEST_F(SqliteMigrate, FailingMigrationStopsTheRunAndTheNextRunResumesThere) {
    auto conn = connect();
    // Given out of order on purpose: the run sorts by name.
    const Migration migrations[] = {{"0005_e", up_create_e}, {"0001_a", up_create_a}, {"0003_c", up_third},
                                    {"0002_b", up_create_b}, {"0004_d", up_create_d}};
    // Set explicitly because the flag is global and this test leaves it false, which would matter
    // when the tests are repeated in one process.
    g_third_fails = true;
    auto failed = run_migrations_sqlite(conn, "bk", migrations);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<QueueError::Storage>());
    EXPECT_NE(failed.error().message().find("already exists"), std::string::npos) << failed.error().message();
    // The failed run must close its own transaction, or the second run on this connection could
    // not begin.
    EXPECT_FALSE(conn.in_transaction());
    // The two migrations sorted before the failing one stay applied and recorded; the total on the
    // next line shows that nothing else was recorded.
    EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM bk WHERE version IN ('0001_a', '0002_b') AND applied_at > 0"), 2);
    EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM bk"), 2);
    EXPECT_FALSE(table_exists(conn, "c"));  // the failed migration's first statement was rolled back
    // 0004_d comes later in name order and could have succeeded, so its absence shows that the run
    // stopped at the failure.
    EXPECT_FALSE(table_exists(conn, "d"));

    g_third_fails = false;
    auto resumed = run_migrations_sqlite(conn, "bk", migrations);
    ASSERT_TRUE(resumed) << resumed.error().message();
    // 0003_c creates table c again, which works only because its first attempt was rolled back
    // completely.
    EXPECT_EQ(*resumed, (std::vector<std::string>{"0003_c", "0004_d", "0005_e"}));
}

TEST_F(SqliteMigrate, ToleratedFailuresCountAsAppliedOthersRollBack) {
    auto conn = connect();
    // Creates table a with its column x, which the ALTER statements of the later lists run into.
    const Migration base[] = {{"0001_a", up_create_a}};
    ASSERT_TRUE(run_migrations_sqlite(conn, "bk", base));

    const Migration tolerated[] = {{"0001_a", up_create_a}, {"0002_readd", up_readd_column}};
    auto ok = run_migrations_sqlite(conn, "bk", tolerated);
    ASSERT_TRUE(ok) << ok.error().message();
    // 0001_a is listed again but already recorded, so only the new name is reported.
    EXPECT_EQ(*ok, std::vector<std::string>{"0002_readd"});
    EXPECT_TRUE(table_exists(conn, "f"));

    struct Case {
        const char* name;
        std::vector<MigrationStatement> (*up)(bool);
        const char* created;
    };
    for (const Case& c : {Case{"0003_untolerated", up_readd_column_untolerated, "g"},
                          Case{"0003_wrong_phrase", up_wrong_tolerance, "h"}}) {
        // 0002_readd is recorded in bk but left out of this list; the run still goes on to the new
        // entry, as the duplicate column error below comes from there.
        const Migration list[] = {{"0001_a", up_create_a}, {c.name, c.up}};
        auto failed = run_migrations_sqlite(conn, "bk", list);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_NE(failed.error().message().find("duplicate column"), std::string::npos) << failed.error().message();
        // The CREATE TABLE before the failing ALTER succeeded, so the missing table proves the
        // rollback.
        EXPECT_FALSE(table_exists(conn, c.created)) << c.name;
        // A failed migration leaves no record, so a later run would try it again.
        EXPECT_EQ(int_of(conn, std::string("SELECT COUNT(*) FROM bk WHERE version = '") + c.name + "'"), 0);
    }
}

// The phrase is searched in the error's display text, anywhere and with exact case.
TEST_F(SqliteMigrate, TolerancePhraseMatchesExactly) {
    auto conn = connect();
    // fail_with(text) raises an error carrying exactly `text`.
    ASSERT_EQ(sqlite3_create_function(
                  conn.handle(), "fail_with", 1, SQLITE_UTF8, nullptr,
                  [](sqlite3_context* ctx, int, sqlite3_value** argv) {
                      // The length -1 makes SQLite take the text up to its terminating zero.
                      sqlite3_result_error(ctx, reinterpret_cast<const char*>(sqlite3_value_text(argv[0])), -1);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    struct Case {
        std::string error;
        MigrationTolerance tolerance;
        bool tolerated;
    };
    // The phrase may stand in the middle of a longer message, but a change of case defeats it, and
    // so does asking for the other tolerance or for none. "no such table: x" shares its first
    // words with the missing column message and still must not match.
    const std::vector<Case> cases = {
        {"duplicate column name: x", MigrationTolerance::DuplicateColumn, true},
        {"oops: duplicate column and more words", MigrationTolerance::DuplicateColumn, true},
        {"Duplicate Column name: x", MigrationTolerance::DuplicateColumn, false},
        {"duplicate column name: x", MigrationTolerance::None, false},
        {"duplicate column name: x", MigrationTolerance::NoSuchColumn, false},
        {"no such column: \"x\"", MigrationTolerance::NoSuchColumn, true},
        {"no such table: x", MigrationTolerance::NoSuchColumn, false},
    };
    for (const auto& c : cases) {
        // The statement is executed directly, without a migration run around it, so the result
        // depends on the tolerance alone. text_literal quotes the message for SQL.
        auto done = execute_migration_statement_sqlite(conn, "SELECT fail_with(" + text_literal(Dialect::Sqlite, c.error) + ")",
                                                       c.tolerance);
        EXPECT_EQ(static_cast<bool>(done), c.tolerated) << c.error;
        if (!done) {
            // Apart from the prefix, an error that is not tolerated must come through unchanged.
            EXPECT_EQ(done.error().message(), "storage error: " + c.error);
        }
    }
}

TEST_F(SqliteMigrate, EmptyListAndDuplicateNames) {
    auto conn = connect();
    auto empty = run_migrations_sqlite(conn, "bk", {});
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->empty());
    // The bookkeeping table is created even when there is nothing to apply.
    EXPECT_TRUE(table_exists(conn, "bk"));

    // The repeated name has two different functions and is not adjacent in the list: the name
    // alone decides. The check has to come before the first migration is executed, since 0001_a
    // sorts ahead of the duplicate.
    const Migration twice[] = {{"0002_b", up_create_b}, {"0001_a", up_create_a}, {"0002_b", up_create_d}};
    auto dup = run_migrations_sqlite(conn, "bk", twice);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "config error: duplicate migration version: 0002_b");
    EXPECT_FALSE(table_exists(conn, "a"));  // nothing applied, not even the first in order
}

TEST_F(SqliteMigrate, RefusesAConnectionInsideATransaction) {
    auto conn = connect();
    // The open transaction belongs to the caller, and SQLite does not nest BEGIN, so a run could
    // not start one of its own here.
    ASSERT_TRUE(conn.begin());
    auto refused = run_migrations_sqlite(conn, kSchemaMigrationsTable, job_migrations());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<QueueError::Storage>());
    // SQLite rejects a ROLLBACK outside a transaction, so success here shows that the refused run
    // left the caller's transaction open.
    ASSERT_TRUE(conn.rollback());
}

// Workers starting together on one fresh file: every run succeeds and each migration is applied
// by exactly one of them.
TEST_F(SqliteMigrate, FourWorkersMigratingAtOnceAllSucceed) {
    constexpr int kWorkers = 4;
    // Each round starts from a new file, which gives the workers several chances to meet in a
    // different order.
    for (int round = 0; round < 3; ++round) {
        test::TempDir dir;
        const std::string db = dir.file("shared.db");
        // Sized before the threads start, so the vector never reallocates and each worker writes
        // only its own slot, without a lock. The empty lists are placeholders until then.
        std::vector<Result<std::vector<std::string>>> results(kWorkers, std::vector<std::string>{});
        std::barrier start(kWorkers);
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            // w is captured by value because the loop changes it; the rest is captured by
            // reference and outlives the threads, which are joined within the same round.
            workers.emplace_back([&, w] {
                auto conn = sqlite::SqliteConnection::open(db);
                if (!conn) {
                    // A worker that cannot open the file must still leave the barrier, otherwise
                    // the others would wait for it forever.
                    start.arrive_and_drop();
                    results[w] = fail(conn.error());
                    return;
                }
                start.arrive_and_wait();
                // The pragmas of the store's pool, run at the same moment by every worker. Switching
                // a fresh file to WAL needs an exclusive lock and SQLite does not wait for it (the
                // busy handler is skipped there), so a refused attempt is retried, as the pool does
                // with a connection whose pragmas failed.
                Status pragmas = fail(QueueError::Storage{"not run"});
                const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (!pragmas && std::chrono::steady_clock::now() < give_up) {
                    pragmas = Status{};
                    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA journal_size_limit = 67108864",
                                               "PRAGMA synchronous = NORMAL"}) {
                        if (pragmas = conn->execute_batch(pragma); !pragmas) break;
                    }
                    if (!pragmas) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (!pragmas) {
                    // The error of the last attempt is kept and reported by the main thread, under
                    // the worker's number.
                    results[w] = fail(pragmas.error());
                    return;
                }
                results[w] = run_migrations_sqlite(*conn, kSchemaMigrationsTable, job_migrations());
            });
        }
        // All threads are joined before any result is read. It also has to happen before the first
        // ASSERT, because returning early with a joinable thread would terminate the process.
        for (auto& t : workers) t.join();
        // A multiset keeps repeats: if two workers both reported the same migration, it would
        // appear twice and the comparison would fail, where a plain set would hide it.
        std::multiset<std::string> applied;
        for (int w = 0; w < kWorkers; ++w) {
            ASSERT_TRUE(results[w]) << "worker " << w << ": " << results[w].error().message();
            applied.insert(results[w]->begin(), results[w]->end());
        }
        // Begin and end come from two separate calls, so expected_migration_names has to return a
        // reference to one and the same container.
        EXPECT_EQ(applied, std::multiset<std::string>(test::expected_migration_names().begin(),
                                                      test::expected_migration_names().end()));
        auto conn = test::sqlite_store_connection(db);
        // Read through a new connection after the workers are done: one record per migration,
        // however many workers tried.
        EXPECT_EQ(int_of(conn, "SELECT COUNT(*) FROM schema_migrations"), 17);
    }
}

}  // namespace
}  // namespace kestro::sql
