/*
 * Pins which stored texts parse_contract_floor reads as an unsigned 32-bit level, and that other
 * text gives a Config error quoting it.
 */
#include <gtest/gtest.h>

#include "core/model/contract_floor.hpp"

using namespace kestro;

TEST(ContractFloor, ReadsWholeNumbers) {
    struct Case {
        const char* stored;
        std::uint32_t floor;
    };
    // Surrounding whitespace counts in Unicode terms too: U+3000 before the 3 and U+00A0 after it
    // are dropped.
    for (const Case& c : {Case{"2", 2}, Case{" 2\t\n", 2}, Case{"+2", 2}, Case{"0002", 2}, Case{"\u3000" "3\u00a0", 3},
                          Case{"4294967295", 4294967295u}, Case{"0", 0}}) {
        auto floor = parse_contract_floor(c.stored);
        ASSERT_TRUE(floor.has_value()) << c.stored;
        EXPECT_EQ(*floor, c.floor) << c.stored;
    }
}

TEST(ContractFloor, RefusesOtherTextNamingTheStoredValue) {
    // 4294967296 is one past the largest 32-bit value.
    for (const char* stored : {"+", "-1", "2.0", "", " ", "two", "4294967296", "++2", "2 2", "\xff"}) {
        auto floor = parse_contract_floor(stored);
        ASSERT_FALSE(floor.has_value()) << stored;
        EXPECT_TRUE(floor.error().is<QueueError::Config>());
    }
    // Stored quotes are escaped and blanks kept.
    EXPECT_EQ(parse_contract_floor(" a\"b ").error().message(),
              "config error: contract:min_sdk holds \" a\\\"b \", which is not a contract level;              "
              "set it to a whole number to repair the floor");
}
