/*
 * Checks what the statement builder writes for PostgreSQL and SQLite and how RowReader turns a row
 * back into typed values, all without a database. Select, insert, update and delete descriptions
 * go through render, which yields a text, its binds and a cacheable flag, and a table of cases
 * compares these with exact expectations. Further tests cover identifier quoting and the restart
 * of placeholder numbers in each statement. The reader takes columns from left to right and keeps
 * a failure until status() is asked, so a caller can read a whole row first and check once.
 */
#include <gtest/gtest.h>

#include "core/storage/sql/builder/row_reader.hpp"
#include "core/storage/sql/builder/statement.hpp"

namespace kestro::sql {
namespace builder_cases {

// The table name qualifies a column in select lists and conditions, as in "t"."id". Insert column
// lists and the left side of SET use the bare "id", since SQL does not accept a qualified name
// there.
constexpr Column kId{"t", "id"};
constexpr Column kName{"t", "name"};
constexpr Column kAge{"t", "age"};
constexpr Column kNs{"t", "namespace"};

struct Golden {
    const char* label;
    Dialect dialect;
    Statement got;
    std::string text;
    std::vector<BindType> binds;
    // False is expected where the text changes with the data: one marker per list item, one group
    // per row, or DEFAULT in place of an absent value.
    bool cacheable;
};

// Reduces the binds to their types in placeholder order. The bound values themselves are not
// compared by the case table.
std::vector<BindType> types(const Statement& s) {
    std::vector<BindType> out;
    for (const auto& b : s.binds) out.push_back(b.type);
    return out;
}

TEST(Builder, RendersTheRulesOfEachDialect) {
    // One select that uses every clause. The absent namespace becomes IS NULL and takes no
    // placeholder, so age gets $2, and limit 10 and offset 5 follow as $3 and $4. Conditions nest
    // to the left, as ((a AND b) AND c). The row lock appears in the PostgreSQL text and is left
    // out for SQLite, which has no such clause.
    auto sel = [](Dialect d) {
        return render(d, Select{.table = "t",
                                .items = columns(std::vector<Column>{kId, kName}),
                                .where = all_of({eq(kName, text("a")), eq_or_null(kNs, std::nullopt),
                                                 cmp(kAge, Op::Ge, int8(3))}),
                                .order_by = {{kAge, true}, {kId, false}},
                                .limit = 10,
                                .offset = 5,
                                .lock = RowLock::ForUpdateSkipLocked});
    };
    // SQLite's grammar allows OFFSET only after LIMIT, so its text gets LIMIT -1, which means no
    // limit. PostgreSQL takes OFFSET alone.
    auto offset_only = [](Dialect d) { return render(d, Select{.table = "t", .items = {count_all()}, .offset = 2}); };
    // Two values are present and two absent. PostgreSQL writes DEFAULT for the absent ones and
    // numbers only the present, giving $1, DEFAULT, $2, DEFAULT. SQLite does not accept DEFAULT
    // inside VALUES, so those columns are left out and take their defaults that way.
    InsertRecord rec = {{kId, text("x")}, {kName, std::nullopt}, {kAge, int8(1)}, {kNs, std::nullopt}};
    // With no value present, SQLite would be left with an empty column list, so the whole insert
    // turns into DEFAULT VALUES.
    InsertRecord none = {{kName, std::nullopt}};
    // Empty input still has to give valid SQL: an insert of zero rows becomes a select that
    // returns nothing, an empty IN becomes 1=0 and an empty NOT IN becomes 1=1. Numbering runs on
    // across rows, so the second row of the multi-row insert starts at $3. A PostgreSQL list is
    // one array bind whatever its length, which is why that text is cacheable.
    const std::vector<Golden> cases = {
        {"select pg", Dialect::Postgres, sel(Dialect::Postgres),
         "SELECT \"t\".\"id\", \"t\".\"name\" FROM \"t\" WHERE (((\"t\".\"name\" = $1) AND (\"t\".\"namespace\" IS "
         "NULL)) AND (\"t\".\"age\" >= $2)) ORDER BY \"t\".\"age\" DESC, \"t\".\"id\" ASC LIMIT $3 OFFSET $4 FOR "
         "UPDATE SKIP LOCKED",
         {BindType::Text, BindType::Int8, BindType::Int8, BindType::Int8}, true},
        {"select sqlite", Dialect::Sqlite, sel(Dialect::Sqlite),
         "SELECT `t`.`id`, `t`.`name` FROM `t` WHERE (((`t`.`name` = ?) AND (`t`.`namespace` IS NULL)) AND "
         "(`t`.`age` >= ?)) ORDER BY `t`.`age` DESC, `t`.`id` ASC LIMIT ? OFFSET ?",
         {BindType::Text, BindType::Int8, BindType::Int8, BindType::Int8}, true},
        {"offset only pg", Dialect::Postgres, offset_only(Dialect::Postgres), "SELECT COUNT(*) FROM \"t\" OFFSET $1",
         {BindType::Int8}, true},
        {"offset only sqlite", Dialect::Sqlite, offset_only(Dialect::Sqlite),
         "SELECT COUNT(*) FROM `t` LIMIT -1 OFFSET ?", {BindType::Int8}, true},
        {"insert pg defaults", Dialect::Postgres, render(Dialect::Postgres, Insert{.table = "t", .record = rec}),
         "INSERT INTO \"t\" (\"id\", \"name\", \"age\", \"namespace\") VALUES ($1, DEFAULT, $2, DEFAULT)",
         {BindType::Text, BindType::Int8}, false},
        {"insert sqlite omits", Dialect::Sqlite, render(Dialect::Sqlite, Insert{.table = "t", .record = rec}),
         "INSERT INTO `t` (`id`, `age`) VALUES (?, ?)", {BindType::Text, BindType::Int8}, true},
        {"insert sqlite all absent", Dialect::Sqlite, render(Dialect::Sqlite, Insert{.table = "t", .record = none}),
         "INSERT INTO `t` DEFAULT VALUES", {}, true},
        {"multi-row zero", Dialect::Postgres, render(Dialect::Postgres, InsertRows{.table = "t"}),
         "SELECT 1 FROM \"t\" WHERE 1=0", {}, false},
        {"multi-row pg", Dialect::Postgres, render(Dialect::Postgres, InsertRows{.table = "t", .rows = {rec, rec}}),
         "INSERT INTO \"t\" (\"id\", \"name\", \"age\", \"namespace\") VALUES ($1, DEFAULT, $2, DEFAULT), ($3, "
         "DEFAULT, $4, DEFAULT)",
         {BindType::Text, BindType::Int8, BindType::Text, BindType::Int8}, false},
        {"in list sqlite", Dialect::Sqlite,
         render(Dialect::Sqlite, Delete{.table = "t", .where = in_list(kId, std::vector<std::string>{"a", "b"})}),
         "DELETE FROM `t` WHERE (`t`.`id` IN (?, ?))", {BindType::Text, BindType::Text}, false},
        {"empty in sqlite", Dialect::Sqlite,
         render(Dialect::Sqlite, Delete{.table = "t", .where = in_list(kId, std::vector<std::string>{})}),
         "DELETE FROM `t` WHERE (1=0)", {}, false},
        {"empty not in sqlite", Dialect::Sqlite,
         render(Dialect::Sqlite, Delete{.table = "t", .where = not_in_list(kId, std::vector<std::string>{})}),
         "DELETE FROM `t` WHERE (1=1)", {}, false},
        {"in list pg", Dialect::Postgres,
         render(Dialect::Postgres, Delete{.table = "t", .where = not_in_list(kId, std::vector<std::string>{"a"})}),
         "DELETE FROM \"t\" WHERE (\"t\".\"id\" != ALL($1))", {BindType::TextArray}, true},
        {"update", Dialect::Postgres,
         render(Dialect::Postgres, Update{.table = "t",
                                          .assignments = {set(kName, text("n")),
                                                          set(kAge, seq({col(kAge), raw(" + "), param(int4(1))}))},
                                          .where = eq(kId, text("i"))}),
         "UPDATE \"t\" SET \"name\" = $1, \"age\" = \"t\".\"age\" + $2 WHERE (\"t\".\"id\" = $3)",
         {BindType::Text, BindType::Int4, BindType::Text}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.text, c.text) << c.label;
        EXPECT_EQ(types(c.got), c.binds) << c.label;
        EXPECT_EQ(c.got.cacheable, c.cacheable) << c.label;
    }
}

// A quote character inside a name would otherwise end the identifier early: a"b becomes "a""b" on
// PostgreSQL, and the backtick is doubled in the same way on SQLite.
TEST(Builder, QuotesByDoublingTheQuoteCharacter) {
    EXPECT_EQ(quote_ident(Dialect::Postgres, "a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(quote_ident(Dialect::Sqlite, "a`b"), "`a``b`");
}

// If the counter lived longer than one render call, the second text would hold $2 and the two
// would differ.
TEST(Builder, PlaceholdersRestartForEachStatement) {
    auto one = render(Dialect::Postgres, Delete{.table = "t", .where = eq(kId, text("a"))});
    auto two = render(Dialect::Postgres, Delete{.table = "t", .where = eq(kId, text("a"))});
    EXPECT_EQ(one.text, two.text);
    EXPECT_NE(one.text.find("$1"), std::string::npos);
}

TEST(RowReader, ReportsWidthNullAndUtf8Errors) {
    Row good{{std::string("id"), std::int64_t{7}, Null{}}};
    RowReader r(good, 3);
    // Each read moves on by one column, so the calls must follow the column order: text, then the
    // integer 7 narrowed to 32 bits, then a NULL, which the optional read gives as nullopt.
    EXPECT_EQ(r.text(), "id");
    EXPECT_EQ(r.i32(), 7);
    EXPECT_EQ(r.opt_text(), std::nullopt);
    EXPECT_TRUE(r.status());

    struct Case {
        Row row;
        std::size_t width;
        std::string message;
    };
    // The first row is narrower than the declared width, and the others fail in column 0. The NULL
    // in column 1 is valid for opt_text, so the expected message belongs to the first read. The
    // byte \xff cannot occur in valid UTF-8.
    const std::vector<Case> cases = {
        {Row{{std::string("a")}}, 2, "storage error: row has 1 columns, expected 2"},
        {Row{{Null{}, Null{}}}, 2, "storage error: error decoding column 0: unexpected NULL"},
        {Row{{std::string("\xff"), Null{}}}, 2, "storage error: error decoding column 0: invalid utf-8 in text"},
        {Row{{std::int64_t{1}, Null{}}}, 2, "storage error: error decoding column 0: expected text, found integer"},
    };
    for (const auto& c : cases) {
        // Both reads run even though the first one fails. They must return normally, and the error
        // must still be there afterwards.
        RowReader bad(c.row, c.width);
        (void)bad.text();
        (void)bad.opt_text();
        // Stops this test if no error was recorded, because the next line reads the error.
        ASSERT_FALSE(bad.status());
        EXPECT_EQ(bad.status().error().message(), c.message);
    }
}

}  // namespace builder_cases
}  // namespace kestro::sql
