/*
 * Checks the JSON reader and writer through one sample record, whose field table ties JSON keys to
 * members. Reading fills a Sample through that table and writing walks the same table back to
 * text, so each direction can be checked against the other. The tests pin down accepted input,
 * exact error wording with positions, the array form, reading from an already parsed document, and
 * doubles that JSON can't hold.
 */
#include "core/util/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "core/util/json_writer.hpp"

namespace kestro::json {
namespace {

// The position in this list is the value kept in Sample::colour, so blue is 2. Reordering the
// names changes both the indexes and the text of the unknown-variant error.
constexpr std::array<std::string_view, 3> kColours = {"red", "green", "blue"};

// The default rate of 0.5 differs from the rates the tests compare, so a read that left the field
// alone would show.
struct Sample {
    std::string name;
    std::int32_t small = 0;
    std::optional<std::int64_t> big;
    bool flag = false;
    Bytes data;
    std::size_t colour = 0;
    double rate = 0.5;
    Ordered extra;

    // Each row holds a key, whether it is required, and its target. Row order is both the key
    // order of written text and the element order of the array form. The pointers and lambdas
    // refer to this very object, so the table must not outlive it and doesn't follow a copy.
    std::array<Field, 8> fields() {
        return {{
            {"name", true, &name},
            {"small", true, &small},
            {"big", false, &big},
            {"flag", false, &flag},
            {"data", false, &data},
            {"colour", false,
             EnumTarget{kColours, [this] { return colour; }, [this](std::size_t i) { colour = i; }, true}},
            {"rate", false, &rate},
            {"extra", false, ValueTarget{&extra}},
        }};
    }
};

Result<Sample> read_sample(std::string_view text, ReadOptions options = {}) {
    Sample s;
    auto f = s.fields();
    KESTRO_TRY(read_object(text, f, options));
    return s;
}

std::string error_of(std::string_view text, ReadOptions options = {}) {
    auto r = read_sample(text, options);
    if (r) return "(no error)";
    return r.error().message();
}

TEST(JsonReader, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
    // The junk value is skipped whole, nested parts included. An enum may come as an object with a
    // null value, so {"blue":null} gives index 2, and the integer 3 is taken as 3.0 by the double
    // field.
    auto s = read_sample(R"( { "small" : -7, "junk": {"a":[1,{"b":null}],"c":"x"}, "name":"n\u00e9",
                             "big": 9223372036854775807, "data":[0,10,255], "colour":{"blue":null},
                             "extra":{"k":[1,2]}, "rate": 3 } )");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->name, "n\xc3\xa9");
    EXPECT_EQ(s->small, -7);
    EXPECT_EQ(s->big, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(s->data, (Bytes{0, 10, 255}));
    EXPECT_EQ(s->colour, 2u);
    EXPECT_EQ(s->rate, 3.0);
    EXPECT_EQ(s->extra.dump(), R"({"k":[1,2]})");
    EXPECT_FALSE(s->flag);  // missing optional keys keep their defaults
}

TEST(JsonReader, RefusesWhatIsNotExactlyTheRecord) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Columns count from 1. A bad string or literal is reported at its last character, but a bad
    // number at the character after it: 2147483648 fills columns 21 to 30 and the error says 31.
    // Unknown keys are skipped yet still count as duplicates, as `zz` shows. Integers are judged
    // by spelling, so 1.0 is refused for an i32 though its value is whole.
    const Case cases[] = {
        {R"({"name":"a"})", "json error: missing field `small` at line 1 column 12"},
        {"{\"name\":\"a\",\n\"small\":1,\n\"name\":\"b\"}", "json error: duplicate field `name` at line 3 column 6"},
        {R"({"name":"a","small":1,"zz":1,"zz":2})", "json error: duplicate field `zz` at line 1 column 33"},
        {R"({"name":"a","small":2147483648})", "json error: invalid value: integer `2147483648`, expected i32 at line 1 column 31"},
        {R"({"name":"a","small":-2147483649})", "json error: invalid value: integer `-2147483649`, expected i32 at line 1 column 32"},
        {R"({"name":"a","small":1.0})", "json error: invalid type: floating point `1.0`, expected i32 at line 1 column 24"},
        {R"({"name":"a","small":1e3})", "json error: invalid type: floating point `1e3`, expected i32 at line 1 column 24"},
        {R"({"name":"a","small":null})", "json error: invalid type: null, expected i32 at line 1 column 24"},
        {R"({"name":"a","small":1,"data":[1,256]})", "json error: invalid value: integer `256`, expected u8 at line 1 column 36"},
        {R"({"name":"a","small":1,"data":null})", "json error: invalid type: null, expected a sequence of u8 at line 1 column 33"},
        {R"({"name":"a","small":1,"colour":"Red"})",
         "json error: unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 36"},
        {R"({"name":"a","small":1,"colour":3})",
         "json error: invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 33"},
        {R"({"name":"a","small":1,"extra":{"x":1,"x":2}})", "json error: duplicate field `x` at line 1 column 40"},
        {R"({"name":"a","small":1} x)", "json error: trailing characters at line 1 column 24"},
        {R"({"name":"a","small":1}{})", "json error: trailing characters at line 1 column 23"},
        {R"({"name":"a","small":1)", "json error: EOF while parsing an object at line 1 column 21"},
        {R"({"name":"a","small":1,"data":[1)", "json error: EOF while parsing a list at line 1 column 31"},
        {R"({"name":"a)", "json error: EOF while parsing a string at line 1 column 10"},
        {R"({"name":"a","small":})", "json error: expected value at line 1 column 21"},
        {R"("text")", "json error: invalid type: string \"text\", expected a JSON object at line 1 column 6"},
        {R"([1,2])", "json error: invalid type: sequence, expected a JSON object at line 1 column 1"},
        {"", "json error: EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(JsonReader, ArrayFormFillsFieldsInOrder) {
    ReadOptions opts;
    opts.accept_array = true;
    // Six of the eight elements are enough because the two left out, rate and extra, are optional.
    // The null leaves big unset.
    auto s = read_sample(R"(["a", 5, null, true, [1], "green"])", opts);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->small, 5);
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->colour, 1u);
    // One element is too few because small is required; nine are too many for eight fields.
    EXPECT_EQ(error_of(R"(["a"])", opts), "json error: invalid length 1, expected 8 elements at line 1 column 5");
    EXPECT_EQ(error_of(R"(["a",1,null,true,[],"red",1.5,{},9])", opts),
              "json error: invalid length 9, expected 8 elements at line 1 column 35");
}

TEST(JsonReader, CallerWordingForMissingAndDuplicate) {
    ReadOptions opts;
    // The field name replaces {}, while the prefix and the position are still added around the
    // caller's wording.
    opts.missing_field = "message lacks `{}`";
    opts.duplicate_field = "`{}` given twice";
    EXPECT_EQ(error_of(R"({"small":1})", opts), "json error: message lacks `name` at line 1 column 11");
    EXPECT_EQ(error_of(R"({"small":1,"small":1})", opts), "json error: `small` given twice at line 1 column 18");
}

TEST(JsonReader, ReadsFromAParsedDocumentWithTheSameRules) {
    auto doc = read_value(R"({"outer":{"name":"a","small":300}})");
    ASSERT_TRUE(doc);
    Sample s;
    auto f = s.fields();
    ASSERT_TRUE(read_parsed_object((*doc)["outer"], f));
    EXPECT_EQ(s.small, 300);
    auto bad = read_value(R"({"name":"a","small":1.5})");
    ASSERT_TRUE(bad);
    auto r = read_parsed_object(*bad, f);
    ASSERT_FALSE(r);
    // A parsed document gives no text position, so this message ends without line and column.
    EXPECT_EQ(r.error().message(), "json error: invalid type: floating point `1.5`, expected i32");
    EXPECT_EQ(read_value(R"({"a":1,"a":2})").error().message(), "json error: duplicate field `a` at line 1 column 10");
    EXPECT_EQ(read_value("[1] 2").error().message(), "json error: trailing characters at line 1 column 5");
}

TEST(JsonWriter, FieldOrderDoublesAndNulls) {
    Sample s;
    s.name = "q\"\n";
    s.small = -5;
    s.data = {};
    s.colour = 1;
    s.rate = 1.0;
    s.extra = nullptr;
    // Taken once: the table points at the members, so later changes to s appear in each following
    // write_object(f).
    auto f = s.fields();
    auto text = write_object(f);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"name":"q\"\n","small":-5,"big":null,"flag":false,"data":[],"colour":"green","rate":1.0,"extra":null})");
    // 0.1 + 0.2 is 0.30000000000000004, so the writer must give enough digits to restore the exact
    // double.
    for (double d : {0.8, 0.1 + 0.2, 1e300, -0.0}) {
        s.rate = d;
        auto back = read_sample(*write_object(f));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->rate, d);
    }
    // JSON has no infinity, so it is written as null, and null in a double field is read as NaN.
    s.rate = std::numeric_limits<double>::infinity();
    EXPECT_NE(write_object(f)->find(R"("rate":null)"), std::string::npos);
    auto back = read_sample(*write_object(f));
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::isnan(back->rate));
    s.name = "\xff";
    EXPECT_FALSE(write_object(f));  // invalid UTF-8 is an error, never a corrupt document
}

}  // namespace
}  // namespace kestro::json
