// The SQLite connection wrapper on a real file: binds by type, rows, errors, transactions.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "tests/cpp/schema/schema_test_support.hpp"

namespace kestro::sqlite {
namespace {

using sql::Bind;
using sql::BindType;
using sql::Blob;
using sql::Null;
using sql::Statement;
using sql::Value;

class SqliteConnectionTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    // Declared after dir_ because its initialiser asks dir_ for the path. Members are destroyed in
    // reverse order, so the connection goes before the directory object does.
    SqliteConnection conn_ = test::sqlite_store_connection(dir_.file("c.db"));
};

TEST_F(SqliteConnectionTest, BindsRoundTripByType) {
    // The column has no declared type on purpose: without an affinity SQLite stores each value in
    // the class it was bound with, so a conversion seen below comes from the wrapper and not from
    // the table.
    ASSERT_TRUE(conn_.execute_batch("CREATE TABLE t (v)"));
    struct Case {
        Bind bind;
        Value expected;
    };
    std::vector<Case> cases;
    const auto add = [&](BindType type, std::optional<sql::BindValue> value, Value expected) {
        cases.push_back(Case{Bind{type, std::move(value)}, std::move(expected)});
    };
    add(BindType::Text, std::string("h\xc3\xa9llo"), std::string("h\xc3\xa9llo"));
    // The explicit length keeps the zero byte and the b after it; a bind or a read that stopped at
    // the terminator would give back just "a".
    add(BindType::Text, std::string("a\0b", 3), std::string("a\0b", 3));
    add(BindType::Blob, Blob{0, 1, 255}, Blob{0, 1, 255});
    add(BindType::Blob, Blob{}, Blob{});  // an empty blob is not NULL
    // SQLite has one integer class, read back as 64 bits, so the Int4 and Bool cases expect an
    // int64 and not the type that was bound.
    add(BindType::Int4, std::int32_t{-7}, std::int64_t{-7});
    add(BindType::Int8, std::int64_t{9223372036854775807}, std::int64_t{9223372036854775807});
    add(BindType::Float8, 0.25, 0.25);
    add(BindType::Bool, true, std::int64_t{1});
    add(BindType::Bool, false, std::int64_t{0});
    add(BindType::Text, std::nullopt, Null{});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Leaves the table with one row per case, so the SELECT needs no key. The same INSERT text
        // then runs with a different bind type, and a binding left from the case before would
        // show.
        ASSERT_TRUE(conn_.execute_batch("DELETE FROM t"));
        auto changed = conn_.execute(Statement{"INSERT INTO t (v) VALUES (?)", {cases[i].bind}});
        ASSERT_TRUE(changed) << i << ": " << changed.error().message();
        EXPECT_EQ(*changed, 1);
        auto rows = conn_.query(Statement{"SELECT v FROM t", {}});
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        // The comparison covers the variant's alternative as well as its content, so Null and an
        // empty Blob do not compare equal.
        EXPECT_EQ(rows->at(0).values.at(0), cases[i].expected) << "case " << i;
    }
}

TEST_F(SqliteConnectionTest, ChangedRowsAndCachedStatementsReuse) {
    ASSERT_TRUE(conn_.execute_batch("CREATE TABLE t (k integer PRIMARY KEY, v text)"));
    const Statement insert{"INSERT INTO t (k, v) VALUES (?, ?)", {}};
    // The same text runs three times with new binds, which works only if a reused statement is
    // reset and bound again before each run.
    for (std::int64_t k = 1; k <= 3; ++k) {
        Statement s = insert;
        s.binds = {{BindType::Int8, k}, {BindType::Text, std::string("x")}};
        ASSERT_TRUE(conn_.execute(s));
    }
    auto updated = conn_.execute(Statement{"UPDATE t SET v = ? WHERE k >= ?", {{BindType::Text, std::string("y")}, {BindType::Int8, std::int64_t{2}}}});
    ASSERT_TRUE(updated);
    // Of the keys 1, 2 and 3, two satisfy k >= 2.
    EXPECT_EQ(*updated, 2);
    auto read = conn_.execute(Statement{"SELECT * FROM t", {}});
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, 0);  // a read reports no changes, not the last write's count
}

// Texts that vary from call to call are kept in a bounded set. Filling it while a kept statement is
// still being stepped must leave that one alone: reading row by row, each row runs a new text.
TEST_F(SqliteConnectionTest, VaryingTextsKeptBoundedWhileOneIsStepped) {
    ASSERT_TRUE(conn_.execute_batch("CREATE TABLE t (k integer PRIMARY KEY)"));
    // 600 rows make 600 different inner texts per round, since nth writes the key into the text
    // itself.
    for (std::int64_t k = 1; k <= 600; ++k)
        ASSERT_TRUE(conn_.execute(Statement{"INSERT INTO t (k) VALUES (?)", {{BindType::Int8, k}}}));
    const auto nth = [](std::int64_t n) {  // a text of its own per n, marked as varying
        return Statement{fmt::format("SELECT k FROM t WHERE k = {} OR k = ?", n), {{BindType::Int8, n}}, false};
    };
    // Only the bind 0 and the varying mark are taken from nth; the text is replaced on the next
    // line, and k > 0 then returns all 600 rows.
    Statement outer = nth(0);
    outer.text = "SELECT k FROM t WHERE k > ? ORDER BY k";
    std::int64_t rows = 0;
    const SqliteConnection::RowSink each = [&](sql::Row&& row) -> Result<bool> {
        const auto k = std::get<std::int64_t>(row.values.at(0));
        auto inner = conn_.query(nth(k));
        // An inner failure is handed back as the sink's own result, because the ASSERT macros work
        // only in functions returning void.
        if (!inner) return std::unexpected(std::move(inner).error());
        // For k = 5 the text reads "k = 5 OR k = ?" with 5 bound, so both halves name the same row
        // and one comes back.
        EXPECT_EQ(inner->size(), 1u);
        ++rows;
        return true;
    };
    for (int round = 0; round < 2; ++round) {  // the second round finds the outer text kept
        rows = 0;
        ASSERT_TRUE(conn_.for_each_row(outer, each));
        EXPECT_EQ(rows, 600);
    }
}

TEST_F(SqliteConnectionTest, MalformedStatementsAreRefused) {
    struct Case {
        Statement statement;
        std::string message;
    };
    std::vector<Case> cases;
    const auto add = [&](std::string text, std::vector<Bind> binds, std::string message) {
        cases.push_back(Case{Statement{std::move(text), std::move(binds)}, std::move(message)});
    };
    add("SELECT 1; DROP TABLE x", {}, "more than one statement");
    add("SELECT ?", {}, "expects 1 parameters but 0 were bound");
    // The tag says Int8 while the value held is 32 bits wide; the two have to agree, and no silent
    // widening is expected.
    add("SELECT ?", {Bind{BindType::Int8, std::int32_t{1}}}, "another type");
    add("SELECT ?", {Bind{BindType::TextArray, std::vector<std::string>{"a"}}}, "no array parameters");
    add("SELEKT 1", {}, "syntax error");
    for (const auto& c : cases) {
        auto r = conn_.query(c.statement);
        ASSERT_FALSE(r) << c.statement.text;
        EXPECT_TRUE(r.error().is<QueueError::Storage>());
        // Only a fragment is looked for, so the wording around it may change without touching
        // these cases.
        EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    }
}

TEST_F(SqliteConnectionTest, BusyDatabaseIsAClearStorageError) {
    auto other = test::sqlite_store_connection(dir_.file("c.db"));
    // Bounds the wait for the lock to 50 ms, so the expected refusal comes quickly.
    ASSERT_TRUE(other.execute_batch("PRAGMA busy_timeout = 50"));
    // An immediate begin takes the write lock at once, which is why the other connection is
    // refused at its own begin and not at a first write.
    ASSERT_TRUE(conn_.begin_immediate());
    EXPECT_TRUE(conn_.in_transaction());
    auto busy = other.begin_immediate();
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().is<QueueError::Storage>());
    EXPECT_TRUE(busy.error().message().starts_with("storage error: database is locked")) << busy.error().message();
    EXPECT_TRUE(is_busy_code(other.last_error_code()));
    // A refused begin opens nothing, so there is nothing to roll back before trying again below.
    EXPECT_FALSE(other.in_transaction());
    ASSERT_TRUE(conn_.rollback());
    EXPECT_FALSE(conn_.in_transaction());
    EXPECT_TRUE(other.begin_immediate());
    EXPECT_TRUE(other.commit());
}

TEST(SqliteConnectionOpen, UriNamesAndForeignKeys) {
    test::TempDir dir;
    // The mode=rwc parameter allows creating the file. The exists check further down shows that
    // the name was read as a URI, as u.db lies at the plain path.
    auto conn = SqliteConnection::open("file:" + dir.file("u.db") + "?mode=rwc");
    ASSERT_TRUE(conn) << conn.error().message();
    // SQLite normally leaves foreign keys off for each new connection, so open has to turn them
    // on; the rejected insert below shows the effect, as p has no row 1.
    EXPECT_EQ(test::int_of(*conn, "PRAGMA foreign_keys"), 1);
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE p (id integer PRIMARY KEY); CREATE TABLE c (p integer REFERENCES p(id))"));
    EXPECT_FALSE(conn->execute_batch("INSERT INTO c VALUES (1)"));
    EXPECT_TRUE(std::filesystem::exists(dir.file("u.db")));

    // SQLite creates a missing file but not missing directories.
    auto missing = SqliteConnection::open(dir.file("no/such/dir/x.db"));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("cannot open database"), std::string::npos);
}

}  // namespace
}  // namespace kestro::sqlite
