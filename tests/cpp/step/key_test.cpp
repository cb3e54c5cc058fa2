// Step keys: the two forms, the rules on names and keys, and display shortening.
#include <gtest/gtest.h>

#include "core/step/key.hpp"

namespace kestro::step {
namespace {

// Only whether it failed, and how.
template <class T>
Status status(const Result<T>& r) {
    // Drops the value of a successful result, so that key builders and plain validators can share
    // one table of cases.
    if (r) return {};
    return fail(r.error());
}

// The prefix makes the comparison fail for an error of another kind, even if its message is the
// same.
std::string config_text(const QueueError& e) { return e.is<QueueError::Config>() ? e.message() : "not config: " + e.message(); }

TEST(StepKey, Forms) {
    // The occurrence number is printed in full decimal up to the largest 32-bit value. Separators
    // are barred from names but allowed in keys: "charge:x:y#z" is still unambiguous because the
    // first separator ends the name. The lengths 256 and 128 are the largest accepted.
    EXPECT_EQ(*unkeyed_step_key("fetch", 2), "fetch#2");
    EXPECT_EQ(*unkeyed_step_key("fetch", 4294967295u), "fetch#4294967295");
    EXPECT_EQ(*key::derive_keyed("charge", "order-17"), "charge:order-17");
    EXPECT_EQ(*key::derive_keyed("charge", "x:y#z"), "charge:x:y#z");
    EXPECT_TRUE(key::derive_keyed("n", std::string(256, 'k')));
    EXPECT_TRUE(key::validate_name(std::string(128, 'a')));
}

TEST(StepKey, RuleViolations) {
    // An overlong name or key is quoted by its first 48 characters and an ellipsis.
    const std::string long48 = std::string(48, 'a');
    const struct {
        Status result;
        std::string text;
    } cases[] = {
        {key::validate_name(""), "config error: a step name must not be empty"},
        {key::validate_name(std::string(129, 'a')),
         "config error: step name '" + long48 + "\u2026' is 129 bytes, over the 128 byte limit"},
        // 43 three-byte characters: 129 bytes though only 43 characters, so shown whole.
        {key::validate_name([] { std::string s; for (int i = 0; i < 43; ++i) s += "\u20ac"; return s; }()),
         "config error: step name '" + [] { std::string s; for (int i = 0; i < 43; ++i) s += "\u20ac"; return s; }() +
             "' is 129 bytes, over the 128 byte limit"},
        {key::validate_name("a#b"), "config error: step name 'a#b' contains '#', which separates a name from its key"},
        {key::validate_name("a:b"), "config error: step name 'a:b' contains ':', which separates a name from its key"},
        {key::validate_name("a:b#c"), "config error: step name 'a:b#c' contains '#', which separates a name from its key"},
        {status(key::derive_keyed("n", "")),
         "config error: step 'n' was given an empty key; omit the key to number it by occurrence"},
        {status(key::derive_keyed("n", std::string(257, 'k'))),
         "config error: key '" + std::string(48, 'k') + "\u2026' of step 'n' is 257 bytes, over the 256 byte limit"},
        {status(key::derive_keyed("", "k")), "config error: a step name must not be empty"},
        {status(unkeyed_step_key("a#", 0)),
         "config error: step name 'a#' contains '#', which separates a name from its key"},
    };
    // When a name breaks two rules, '#' is reported before ':', wherever they stand. ASSERT is
    // needed because error() may only be read from a failure.
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.text;
        EXPECT_EQ(config_text(c.result.error()), c.text);
    }
}

TEST(StepKey, DisplayShortening) {
    // Each of these characters takes two bytes, so 48 of them are 96 bytes and still shown whole:
    // the limit counts characters. The 49th brings the ellipsis.
    std::string chars48;
    for (int i = 0; i < 48; ++i) chars48 += "\u00e9";
    EXPECT_EQ(key::truncate_for_display(chars48), chars48);
    EXPECT_EQ(key::truncate_for_display(chars48 + "x"), chars48 + "\u2026");
    EXPECT_EQ(key::truncate_for_display(""), "");
}

}  // namespace
}  // namespace kestro::step
