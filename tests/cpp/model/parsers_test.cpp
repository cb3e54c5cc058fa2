/*
 * Runs tables of good and bad text through the two small text parsers, one for rates such as
 * "100/m" and one for cursors such as "42:abc". The rate parser is lenient about outer whitespace
 * and unit spelling, while the cursor parser takes its text exactly and quotes it whole in the
 * error.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/model/cursor.hpp"
#include "core/model/rate.hpp"

namespace kestro {
namespace {

TEST(ParseRate, AcceptedForms) {
    struct Case {
        const char* text;
        double count;
        double per_second;
    };
    // The count is divided by the seconds in the unit, so "7/h" gives 7 / 3600 per second. A count
    // too large for a double becomes infinity instead of an error.
    const Case cases[] = {
        {"100/m", 100, 100.0 / 60},
        {" 2 / hour ", 2, 2.0 / 3600},
        {"1.5/s", 1.5, 1.5},
        {"0/s", 0, 0},
        {"-5/s", -5, -5},
        {"+3/sec", 3, 3},
        {".5/second", 0.5, 0.5},
        {"5./min", 5, 5.0 / 60},
        {"1e2/minute", 100, 100.0 / 60},
        {"7/hr", 7, 7.0 / 3600},
        {"7/h", 7, 7.0 / 3600},
        {"\xe2\x80\x83" "10\t/\xc2\xa0m\n", 10, 10.0 / 60},  // em space, no-break space
        {"1e400/s", INFINITY, INFINITY},
    };
    for (const auto& c : cases) {
        auto r = parse_rate(c.text);
        ASSERT_TRUE(r) << c.text;
        EXPECT_DOUBLE_EQ(r->count, c.count) << c.text;
        EXPECT_DOUBLE_EQ(r->per_second, c.per_second) << c.text;
    }
    for (const char* t : {"inf/s", "Infinity/m", "-INF/h"}) {
        auto r = parse_rate(t);
        ASSERT_TRUE(r) << t;
        EXPECT_TRUE(std::isinf(r->count)) << t;
    }
    // NaN is unequal to itself, so it can't go in the table above.
    auto nan = parse_rate("NaN/s");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->count));
}

TEST(ParseRate, RejectedForms) {
    // Unit names are case-sensitive, unlike inf and nan. Hex numbers and "nan(1)" are refused
    // although strtod would take them.
    for (const char* t : {"100/M", "100/mins", "100", "100/m/x", "/s", "abc/s", "100/d", "100/", "1,5/s", "0x10/s",
                          "1e/s", "./s", "+-1/s", "1 0/s", "nan(1)/s", "infinit/s", "100/Sec", "", "/"}) {
        EXPECT_FALSE(parse_rate(t)) << t;
    }
}

TEST(ParseCursor, GoodAndBad) {
    struct Good {
        const char* text;
        std::int64_t value;
        const char* id;
    };
    // The first colon ends the number, so "5:a:b" has the id "a:b". "-0" passes because the value,
    // not the sign, must not be negative.
    const Good good[] = {
        {"42:abc", 42, "abc"},
        {"5:a:b", 5, "a:b"},
        {"+5:x", 5, "x"},
        {"-0:x", 0, "x"},
        {"9223372036854775807:z", INT64_MAX, "z"},
        {"0: ", 0, " "},
    };
    for (const auto& g : good) {
        auto c = parse_cursor(g.text);
        ASSERT_TRUE(c) << g.text;
        EXPECT_EQ(c->sort_value, g.value);
        EXPECT_EQ(c->id, g.id);
    }
    // The id can't be empty, and 9223372036854775808 is one above the int64 maximum.
    for (const char* t : {"-1:x", "5:", ":x", "abc", "", "9223372036854775808:x", "+:x", "-:x", "+-1:x", "1.5:x",
                          " 1:x", "1 :x", "0x1:x", "++1:x"}) {
        auto c = parse_cursor(t);
        ASSERT_FALSE(c) << t;
        EXPECT_TRUE(c.error().is<QueueError::Other>());
        EXPECT_EQ(c.error().message(), std::string("invalid cursor: ") + t);
    }
}

}  // namespace
}  // namespace kestro
