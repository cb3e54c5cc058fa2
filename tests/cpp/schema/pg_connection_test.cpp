// The PostgreSQL connection wrapper against the test server: typed binary binds, result decoding,
// arrays, transactions, error states and notices.
#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "core/storage/postgres/pg_transaction.hpp"
#include "core/util/log.hpp"
#include "tests/cpp/schema/schema_test_support.hpp"

namespace kestro::postgres {
namespace {

using sql::Bind;
using sql::BindType;
using sql::Blob;
using sql::Null;
using sql::Statement;
using sql::Value;

class PgConnectionTest : public test::PgSchemaFixture {};

Value single(PgConnection& conn, Statement statement) {
    auto rows = conn.query(statement);
    if (!rows) throw std::runtime_error(statement.text + ": " + rows.error().message());
    if (rows->size() != 1 || rows->at(0).values.size() != 1) throw std::runtime_error("not one value");
    return rows->at(0).values[0];
}

TEST_F(PgConnectionTest, ScalarBindsRoundTripInBinary) {
    struct Case {
        Bind bind;
        Value expected;
    };
    std::vector<Case> cases;
    const auto add = [&](BindType type, std::optional<sql::BindValue> value, Value expected) {
        cases.push_back(Case{Bind{type, std::move(value)}, std::move(expected)});
    };
    add(BindType::Text, std::string("h\xc3\xa9llo 'q' \\"), std::string("h\xc3\xa9llo 'q' \\"));
    add(BindType::Blob, Blob{0, 0, 255, 10}, Blob{0, 0, 255, 10});
    add(BindType::Blob, Blob{}, Blob{});
    add(BindType::Int4, std::int32_t{-2147483647 - 1}, std::int64_t{-2147483647 - 1});
    add(BindType::Int8, std::int64_t{-9223372036854775807 - 1}, std::int64_t{-9223372036854775807 - 1});
    add(BindType::Float8, -1.5e300, -1.5e300);
    add(BindType::Bool, true, std::int64_t{1});
    add(BindType::Bool, false, std::int64_t{0});
    add(BindType::Int8, std::nullopt, Null{});
    add(BindType::Blob, std::nullopt, Null{});
    ASSERT_TRUE(conn_->execute_raw("CREATE TABLE t (s text, b bytea, i4 integer, i8 bigint, f float8, o bool)"));
    static const char* kColumn[] = {"s", "b", "b", "i4", "i8", "f", "o", "o", "i8", "b"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Both paths: a prepared (cached) statement and a one-off one.
        for (bool cacheable : {true, false}) {
            ASSERT_TRUE(conn_->execute_raw("DELETE FROM t"));
            const std::string col = kColumn[i];
            auto inserted = conn_->execute(Statement{"INSERT INTO t (" + col + ") VALUES ($1)", {cases[i].bind}, cacheable});
            ASSERT_TRUE(inserted) << i << ": " << inserted.error().message();
            EXPECT_EQ(*inserted, 1);
            EXPECT_EQ(single(*conn_, Statement{"SELECT " + col + " FROM t", {}, cacheable}), cases[i].expected) << "case " << i;
        }
    }
}

TEST_F(PgConnectionTest, ArrayBindsReachTheServerAsArrays) {
    const auto count_and_sum = [&](Bind bind, const std::string& element) {
        auto rows = conn_->query(Statement{"SELECT COUNT(*), string_agg(x::text, ',' ORDER BY ord) FROM unnest($1::" +
                                               element + "[]) WITH ORDINALITY AS u(x, ord)",
                                           {std::move(bind)}});
        if (!rows) throw std::runtime_error(rows.error().message());
        return std::pair{std::get<std::int64_t>(rows->at(0).values[0]), test::text_of(rows->at(0).values[1])};
    };
    EXPECT_EQ(count_and_sum(Bind{BindType::TextArray, std::vector<std::string>{"a", "", "c'd"}}, "text"),
              (std::pair<std::int64_t, std::string>{3, "a,,c'd"}));
    EXPECT_EQ(count_and_sum(Bind{BindType::Int4Array, std::vector<std::int32_t>{1, -2}}, "int4"),
              (std::pair<std::int64_t, std::string>{2, "1,-2"}));
    EXPECT_EQ(count_and_sum(Bind{BindType::Int8Array, std::vector<std::int64_t>{1LL << 40}}, "int8"),
              (std::pair<std::int64_t, std::string>{1, "1099511627776"}));
    // NULL elements (which string_agg skips) and empty ones.
    EXPECT_EQ(count_and_sum(Bind{BindType::BlobArray,
                                 std::vector<std::optional<Blob>>{Blob{5, 0}, std::nullopt, Blob{}, Blob{0xff}}},
                            "bytea"),
              (std::pair<std::int64_t, std::string>{4, "\\x0500,\\x,\\xff"}));
    EXPECT_EQ(count_and_sum(Bind{BindType::TextArray, std::vector<std::string>{}}, "text"),
              (std::pair<std::int64_t, std::string>{0, "NULL"}));
    // Membership the way the stores write it: one array bind.
    ASSERT_TRUE(conn_->execute_raw("CREATE TABLE m (id text); INSERT INTO m VALUES ('a'), ('b'), ('c')"));
    auto deleted = conn_->execute(Statement{"DELETE FROM m WHERE id = ANY($1)",
                                            {Bind{BindType::TextArray, std::vector<std::string>{"a", "c", "z"}}}});
    ASSERT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(*deleted, 2);
}

TEST_F(PgConnectionTest, ResultTypesDecode) {
    auto rows = conn_->query(Statement{
        "SELECT 7::int2, 0.5::float4, 'v'::varchar, SUM(x), 1::numeric / 4, NULL::text "
        "FROM (VALUES (9223372036854775807::bigint), (1::bigint)) v(x)",
        {}});
    ASSERT_TRUE(rows) << rows.error().message();
    const std::vector<Value> expected = {std::int64_t{7}, 0.5, std::string("v"), 0.0, 0.0, Null{}};
    ASSERT_EQ(rows->at(0).values.size(), expected.size());
    EXPECT_EQ(rows->at(0).values[0], expected[0]);
    EXPECT_EQ(rows->at(0).values[1], expected[1]);
    EXPECT_EQ(rows->at(0).values[2], expected[2]);
    // A whole numeric too large for 64 bits becomes a double; a fraction always does.
    ASSERT_TRUE(std::holds_alternative<double>(rows->at(0).values[3])) << test::text_of(rows->at(0).values[3]);
    EXPECT_EQ(std::get<double>(rows->at(0).values[3]), 9223372036854775808.0);
    ASSERT_TRUE(std::holds_alternative<double>(rows->at(0).values[4])) << test::text_of(rows->at(0).values[4]);
    EXPECT_EQ(std::get<double>(rows->at(0).values[4]), 0.25);
    EXPECT_EQ(rows->at(0).values[5], expected[5]);
    EXPECT_EQ(single(*conn_, Statement{"SELECT SUM(x) FROM (VALUES (-40000::bigint), (2::bigint)) v(x)", {}}),
              Value{std::int64_t{-39998}});
    auto unsupported = conn_->query(Statement{"SELECT now()", {}});
    ASSERT_FALSE(unsupported);
    EXPECT_NE(unsupported.error().message().find("unsupported result column type"), std::string::npos);
}

TEST_F(PgConnectionTest, TransactionStateAndErrors) {
    ASSERT_TRUE(conn_->execute_raw("CREATE TABLE u (k text PRIMARY KEY)"));
    const Statement insert{"INSERT INTO u VALUES ($1)", {Bind{BindType::Text, std::string("a")}}};
    ASSERT_TRUE(conn_->begin());
    EXPECT_TRUE(conn_->in_transaction());
    ASSERT_TRUE(conn_->execute(insert));
    auto dup = conn_->execute(insert);
    ASSERT_FALSE(dup);
    EXPECT_EQ(conn_->last_sqlstate(), kUniqueViolation);
    EXPECT_NE(dup.error().message().find("duplicate key"), std::string::npos) << dup.error().message();
    EXPECT_TRUE(conn_->in_transaction());  // failed, still open: such a connection must not be reused
    auto commit = conn_->commit();         // the server answers with a rollback
    ASSERT_FALSE(commit);
    EXPECT_FALSE(conn_->in_transaction());
    EXPECT_EQ(test::int_of(*conn_, "SELECT COUNT(*) FROM u"), 0);

    ASSERT_TRUE(conn_->begin());
    ASSERT_TRUE(conn_->execute(insert));
    ASSERT_TRUE(conn_->commit());
    EXPECT_EQ(test::int_of(*conn_, "SELECT COUNT(*) FROM u"), 1);
    EXPECT_FALSE(conn_->is_broken());
}

// The transaction verbs refuse, without sending anything, what the connection's state rules out; a
// transaction whose connection died returns its body's error, and the connection refuses any more.
TEST_F(PgConnectionTest, TransactionVerbsRefuseWhatTheStateRulesOut) {
    const auto message = [](Status s) { return s ? std::string("ok") : s.error().message(); };
    const std::string outside = "storage error: Cannot perform this operation outside of a transaction";
    EXPECT_EQ(message(conn_->commit()), outside);
    EXPECT_EQ(message(conn_->rollback()), outside);
    ASSERT_TRUE(conn_->begin());
    EXPECT_EQ(message(conn_->begin()), "storage error: Cannot perform this operation while a transaction is open");
    auto refused = in_transaction(*conn_, [] { return Status{}; });
    EXPECT_EQ(message(refused), "storage error: Cannot perform this operation while a transaction is open");
    EXPECT_TRUE(conn_->rollback());

    auto doomed = connect_in_schema();
    auto died = in_transaction(*doomed, [&]() -> Status {
        KESTRO_TRY(doomed->execute_raw("CREATE TABLE gone (k int)"));
        return doomed->execute_raw("SELECT pg_terminate_backend(pg_backend_pid())");
    });
    const std::string broken = "storage error: The transaction manager is broken";
    ASSERT_FALSE(died);
    EXPECT_NE(died.error().message(), broken) << "the body's own error is the one returned";
    ASSERT_TRUE(doomed->is_broken());
    EXPECT_EQ(message(doomed->begin()), broken);
    EXPECT_EQ(message(doomed->commit()), broken);
    EXPECT_EQ(message(doomed->rollback()), broken);
    EXPECT_EQ(test::int_of(*conn_, "SELECT COUNT(*) FROM pg_tables WHERE tablename = 'gone'"), 0);
}

// A deferred write goes with the transaction's next statement or with its COMMIT, in one pipeline: a
// later read sees it, and its failure is the failure of the call that sent it, which leaves the
// transaction to be rolled back. Outside a transaction it runs at once.
TEST_F(PgConnectionTest, DeferredWritesGoWithTheNextStatementOrTheCommit) {
    ASSERT_TRUE(conn_->execute_raw("CREATE TABLE d (k text PRIMARY KEY)"));
    const auto insert = [](const char* k) {
        return Statement{"INSERT INTO d VALUES ($1)", {Bind{BindType::Text, std::string(k)}}};
    };
    const Statement count_of{"SELECT count(*) FROM d WHERE k = $1", {Bind{BindType::Text, std::string("a")}}};
    ASSERT_TRUE(conn_->begin());
    ASSERT_TRUE(conn_->defer(insert("a")));
    EXPECT_EQ(std::get<std::int64_t>(single(*conn_, Statement{"SELECT count(*) FROM d", {}})), 1);
    ASSERT_TRUE(conn_->defer(insert("b")));
    ASSERT_TRUE(conn_->commit());
    EXPECT_EQ(test::int_of(*conn_, "SELECT COUNT(*) FROM d"), 2);

    // Failing when sent with a statement: that statement's call fails, and nothing of the transaction stays.
    ASSERT_TRUE(conn_->begin());
    ASSERT_TRUE(conn_->execute(insert("c")));
    ASSERT_TRUE(conn_->defer(insert("a")));
    auto sent = conn_->query(count_of);  // first use: prepared in the same, failing, pipeline
    ASSERT_FALSE(sent);
    EXPECT_EQ(conn_->last_sqlstate(), kUniqueViolation);
    EXPECT_TRUE(conn_->in_transaction());
    ASSERT_TRUE(conn_->rollback());
    EXPECT_EQ(test::int_of(*conn_, "SELECT COUNT(*) FROM d"), 2);
    // The statement whose preparation never ran is prepared when next used.
    EXPECT_EQ(std::get<std::int64_t>(single(*conn_, count_of)), 1);

    // Failing when sent with the COMMIT: the commit fails.
    ASSERT_TRUE(conn_->begin());
    ASSERT_TRUE(conn_->defer(insert("d")));
    ASSERT_TRUE(conn_->defer(insert("a")));
    ASSERT_FALSE(conn_->commit());
    if (conn_->in_transaction()) {
        ASSERT_TRUE(conn_->rollback());
    }
    EXPECT_EQ(test::int_of(*conn_, "SELECT COUNT(*) FROM d"), 2);

    // A rollback drops what was never sent; outside a transaction a deferred write runs at once.
    ASSERT_TRUE(conn_->begin());
    ASSERT_TRUE(conn_->defer(insert("e")));
    ASSERT_TRUE(conn_->rollback());
    ASSERT_TRUE(conn_->defer(insert("f")));
    EXPECT_FALSE(conn_->in_transaction());
    EXPECT_EQ(test::int_of(*conn_, "SELECT COUNT(*) FROM d WHERE k IN ('e', 'f')"), 1);
}

// Statements whose text varies (one per row count of a multi-row insert) are prepared too, but only the
// most recently used ones stay prepared: an evicted one is deallocated outside a transaction and is
// prepared again when next used; inside a long transaction the prepared ones stay bounded as well.
TEST_F(PgConnectionTest, VaryingStatementsStayPreparedWithinABound) {
    const auto varying = [](std::size_t k) {
        return Statement{fmt::format("SELECT $1::int8 + {}", k), {Bind{BindType::Int8, std::int64_t{1}}}, false};
    };
    const auto prepared = [&] { return test::int_of(*conn_, "SELECT count(*) FROM pg_prepared_statements"); };
    const std::size_t texts = 3 * PgConnection::kVaryingMax;
    for (int round = 0; round < 2; ++round)
        for (std::size_t k = 0; k < texts; ++k)
            ASSERT_EQ(std::get<std::int64_t>(single(*conn_, varying(k))), static_cast<std::int64_t>(k + 1)) << k;
    EXPECT_LE(prepared(), static_cast<std::int64_t>(2 * PgConnection::kVaryingMax));
    EXPECT_GE(prepared(), static_cast<std::int64_t>(PgConnection::kVaryingMax));

    // Inside one transaction nothing is deallocated, and no more than twice the bound is prepared.
    ASSERT_TRUE(conn_->begin());
    for (std::size_t k = texts; k < 2 * texts; ++k)
        ASSERT_EQ(std::get<std::int64_t>(single(*conn_, varying(k))), static_cast<std::int64_t>(k + 1)) << k;
    ASSERT_TRUE(conn_->commit());
    EXPECT_LE(prepared(), static_cast<std::int64_t>(3 * PgConnection::kVaryingMax));
    // The next statement outside a transaction deallocates what waits.
    EXPECT_EQ(std::get<std::int64_t>(single(*conn_, varying(0))), 1);
    EXPECT_LE(prepared(), static_cast<std::int64_t>(2 * PgConnection::kVaryingMax));

    // A statement that fails to prepare is not kept, and the next one is prepared as usual.
    EXPECT_FALSE(conn_->query(Statement{"SELECT $1::int8 +", {Bind{BindType::Int8, std::int64_t{1}}}, false}));
    EXPECT_EQ(std::get<std::int64_t>(single(*conn_, varying(texts))), static_cast<std::int64_t>(texts + 1));
}

// The connection keeps its search path known across statements; a statement that may change it makes
// the next checkout set it again, and one that names another setting does not.
TEST(PgSearchPath, StatementsThatMayChangeIt) {
    const struct {
        const char* sql;
        bool changes;
    } cases[] = {
        {"SET search_path TO \"kestro\"", true},
        {"set local Search_Path = a, b", true},
        {"SET SESSION \"search_path\" TO x", true},
        {"SET SCHEMA 'x'", true},
        {"RESET search_path", true},
        {"RESET ALL", true},
        {"DISCARD ALL", true},
        {"SELECT set_config('search_path', 'x', false)", true},
        {"SELECT set_config('enable_sort', 'off', true), set_config( 'SEARCH_PATH', 'x', true)", true},
        {"SELECT set_config($1, $2, true)", true},
        {"SET LOCAL enable_sort TO DEFAULT", false},
        {"SET statement_timeout = 5000", false},
        {"RESET max_parallel_workers", false},
        {"SELECT set_config('plan_cache_mode', 'force_generic_plan', true), set_config('enable_sort', 'off', true)", false},
        {"SELECT \"jobs\".\"id\" FROM \"jobs\"", false},
        {"UPDATE jobs SET status = 1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(postgres::may_change_search_path(c.sql), c.changes) << c.sql;
}

TEST_F(PgConnectionTest, NoticesGoToTheLog) {
    std::mutex mutex;
    std::vector<std::string> lines;
    auto previous = log::set_sink([&](const log::Record& r) {
        std::lock_guard lock(mutex);
        lines.emplace_back(r.message);
    });
    log::set_max_level(log::Level::Debug);
    auto ran = conn_->execute_raw("DO $$ BEGIN RAISE NOTICE 'hello from the server'; END $$");
    log::set_sink(previous);
    ASSERT_TRUE(ran) << ran.error().message();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("hello from the server"), std::string::npos) << lines[0];
}

TEST(PgConnectionConnect, UnreachableServerIsAStorageError) {
    auto conn = PgConnection::connect("postgresql://nobody@127.0.0.1:1/none?connect_timeout=2");
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is<QueueError::Storage>());
    EXPECT_FALSE(conn.error().message().empty());
}

}  // namespace
}  // namespace kestro::postgres
