// The catalogue check itself must catch a broken text and a bind count that does not match.
#include "tests/cpp/sql/catalogue_support.hpp"

#include <gtest/gtest-spi.h>

namespace kestro::test {
namespace {

// Adds the requested number of text binds without looking at the text, so a case can pair one
// placeholder with two binds.
sql::Statement text_only(std::string text, std::size_t binds) {
    sql::Statement s{std::move(text), {}, true};
    for (std::size_t i = 0; i < binds; ++i) s.binds.push_back({sql::BindType::Text, std::string("x")});
    return s;
}

TEST(CatalogueSupport, SqliteAcceptsValidAndRefusesBrokenTexts) {
    expect_catalogue_prepares_on_sqlite({{"ok", text_only("SELECT `jobs`.`id` FROM `jobs` WHERE `jobs`.`queue` = ?", 1)}});
    // The macro passes when the call yields exactly one non-fatal failure whose message contains
    // the given text. Here that text is the entry's name.
    EXPECT_NONFATAL_FAILURE(expect_catalogue_prepares_on_sqlite({{"typo", text_only("SELEC 1", 0)}}), "typo");
    EXPECT_NONFATAL_FAILURE(
        expect_catalogue_prepares_on_sqlite({{"count", text_only("SELECT `jobs`.`id` FROM `jobs` WHERE `jobs`.`queue` = ?", 2)}}),
        "expects 1 parameters but 2");
}

TEST(CatalogueSupport, PostgresAcceptsValidAndRefusesBrokenTexts) {
    // Without a server the helper would skip instead of failing, and the expected failure below
    // would not occur, so the test leaves first.
    if (!pg_url()) GTEST_SKIP() << "KESTRO_TEST_PG_URL not set (run under make test)";
    expect_catalogue_prepares_on_pg({{"ok", text_only("SELECT \"jobs\".\"id\" FROM \"jobs\" WHERE \"jobs\".\"queue\" = $1", 1)}});
    EXPECT_NONFATAL_FAILURE(expect_catalogue_prepares_on_pg({{"missing", text_only("SELECT nope FROM jobs", 0)}}), "missing");
}

}  // namespace
}  // namespace kestro::test
