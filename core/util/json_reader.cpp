/*
 * Reads strict JSON through nlohmann's SAX events into the targets of a field table, into one
 * whole document, or out to an Events receiver. The first two feed a Handler, a state machine
 * whose mode decides what the next event may be and which target it fills; read_parsed_object
 * replays an already parsed document into the same Handler, so both sources meet the same checks.
 * While text is parsed, a TrackingIterator publishes how far the lexer has read, and error_at
 * turns that into a line and column. Long texts with byte fields first take a shortcut in
 * read_object, which cuts plain byte arrays out of the text, reads the rest and falls back to the
 * full text if anything fails. read_events shares the parser and the wording of syntax faults but
 * passes events on through EventsAdapter.
 */
#include "core/util/json_reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/util/prefault.hpp"

namespace kestro::json {

// A linear search, so each key read costs a walk over the table. If a table held the same key
// twice, the first entry would take the value.
std::size_t field_index(Fields fields, std::string_view name) {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key == name) return i;
    return fields.size();
}

namespace {

// A char iterator that publishes how far the parser has read, so our own errors can carry a position.
struct TrackingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // Points to a variable owned by the caller and shared by all copies of the iterator, so the
    // position survives the parser copying or moving it. The end iterator leaves it null.
    const char** furthest = nullptr;

    reference operator*() const { return *p; }
    TrackingIterator& operator++() {
        ++p;
        // The mark moves forward only, so a copy that lags behind cannot pull it back. It ends up
        // one past the last byte the lexer has taken, which includes a byte read ahead to find
        // where a number stops.
        if (furthest && p > *furthest) *furthest = p;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const TrackingIterator& o) const { return p == o.p; }
};

struct Null {};
// A float keeps its source text next to its value, so an error can quote the number as written.
// The text is a view of the string passed to the event and must not be kept after that event
// returns.
struct Float {
    double value;
    std::string_view text;
};
using Scalar = std::variant<Null, bool, std::int64_t, std::uint64_t, Float, std::string*>;

std::string describe(const Scalar& s) {
    struct V {
        std::string operator()(Null) const { return "null"; }
        std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
        std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
        std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
        std::string operator()(const Float& f) const { return fmt::format("floating point `{}`", f.text); }
        std::string operator()(std::string* s) const { return fmt::format("string \"{}\"", *s); }
    };
    return std::visit(V{}, s);
}

// What a target takes, for "expected {}".
std::string expected_of(const Target& t) {
    // The integer texts here serve arrays and objects found where a number was due, as in "invalid
    // type: sequence, expected i64 or null". A wrong scalar is worded by narrow instead, which
    // knows nothing of the optional and says just "i64".
    struct V {
        std::string operator()(std::string*) const { return "a string"; }
        std::string operator()(std::optional<std::string>*) const { return "a string or null"; }
        std::string operator()(std::int32_t*) const { return "i32"; }
        std::string operator()(std::optional<std::int32_t>*) const { return "i32 or null"; }
        std::string operator()(std::int64_t*) const { return "i64"; }
        std::string operator()(std::optional<std::int64_t>*) const { return "i64 or null"; }
        std::string operator()(std::uint32_t*) const { return "u32"; }
        std::string operator()(std::optional<std::uint32_t>*) const { return "u32 or null"; }
        std::string operator()(std::uint64_t*) const { return "u64"; }
        std::string operator()(std::optional<std::uint64_t>*) const { return "u64 or null"; }
        std::string operator()(bool*) const { return "a boolean"; }
        std::string operator()(std::optional<bool>*) const { return "a boolean or null"; }
        std::string operator()(double*) const { return "f64"; }
        std::string operator()(std::optional<double>*) const { return "f64 or null"; }
        std::string operator()(Bytes*) const { return "a sequence of u8"; }
        std::string operator()(std::optional<Bytes>*) const { return "a sequence of u8 or null"; }
        std::string operator()(const EnumTarget& e) const {
            std::string s = "one of ";
            for (std::size_t i = 0; i < e.names.size(); ++i) {
                if (i) s += ", ";
                s += fmt::format("`{}`", e.names[i]);
            }
            return s;
        }
        std::string operator()(const ValueTarget&) const { return "any value"; }
    };
    return std::visit(V{}, t);
}

// The fault of a value of the wrong kind (`found`) where `t` was due.
std::string wrong_kind(const Target& t, std::string_view found) {
    // Objects do not come through here for an enum, since start_object treats them as the {name:
    // null} form. An unknown name in a string keeps its own "unknown variant" text from set_enum.
    if (const auto* e = std::get_if<EnumTarget>(&t); e && e->name_forms_only) return "expected value";
    return fmt::format("invalid type: {}, expected {}", found, expected_of(t));
}

template <class I>
constexpr std::string_view int_name() {
    // The last branch is a catch-all meant for std::uint8_t, so a further integer type needs its
    // own branch or its errors will say u8.
    if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else return "u8";
}

// An integer scalar narrowed to I, or the error text.
template <class I>
std::optional<std::string> narrow(const Scalar& s, I& out) {
    // The parser reports integers without a minus sign as unsigned and the others as signed, so
    // both alternatives must be tried for any I. `out` is written only when the value fits: 300
    // read into a u8 leaves it alone and returns "invalid value: integer `300`, expected u8".
    if (const auto* i = std::get_if<std::int64_t>(&s)) {
        if (std::in_range<I>(*i)) {
            out = static_cast<I>(*i);
            return std::nullopt;
        }
        return fmt::format("invalid value: integer `{}`, expected {}", *i, int_name<I>());
    }
    if (const auto* u = std::get_if<std::uint64_t>(&s)) {
        if (std::in_range<I>(*u)) {
            out = static_cast<I>(*u);
            return std::nullopt;
        }
        return fmt::format("invalid value: integer `{}`, expected {}", *u, int_name<I>());
    }
    // Floats end here even when their value is whole: 1.0 is refused for an integer target as
    // "invalid type: floating point `1.0`, expected i32".
    return fmt::format("invalid type: {}, expected {}", describe(s), int_name<I>());
}

Ordered scalar_value(const Scalar& s) {
    struct V {
        Ordered operator()(Null) const { return Ordered(nullptr); }
        Ordered operator()(bool b) const { return Ordered(b); }
        Ordered operator()(std::int64_t i) const { return Ordered(i); }
        Ordered operator()(std::uint64_t u) const { return Ordered(u); }
        Ordered operator()(const Float& f) const { return Ordered(f.value); }
        // The string is moved out of the event's buffer, so the scalar must not be described or
        // assigned after this.
        Ordered operator()(std::string* s) const { return Ordered(std::move(*s)); }
    };
    return std::visit(V{}, s);
}

// nlohmann's own texts name its parser states; say instead what a strict reader's user expects to read.
std::string syntax_message(std::string_view what, const char* begin, const char* stop) {
    // The tests run from specific to general, and their order matters. nlohmann's texts for an
    // unclosed quote, a control character and bad UTF-8 also contain "invalid string", so that one
    // comes after them. Likewise "while parsing object" is a prefix of the "object key" and
    // "object separator" texts, so both are tested before it. These are matches on the library's
    // message texts, so a change of wording there falls through to "expected value".
    auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
    if (has("number overflow")) return "number out of range";
    if (has("invalid number")) return "invalid number";
    if (has("missing closing quote")) return "EOF while parsing a string";
    if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
    if (has("ill-formed UTF-8")) return "invalid unicode code point";
    if (has("invalid string")) return "invalid escape";
    if (has("unexpected end of input")) {
        if (has("while parsing object")) return "EOF while parsing an object";
        if (has("while parsing array")) return "EOF while parsing a list";
        return "EOF while parsing a value";
    }
    // The byte before the offending token, skipping white space, tells a trailing comma apart.
    auto comma_before = [&] {
        // For `[1,]` the stop lies just past the ']', so p starts on the ']', steps back onto the
        // ',' and the fault is a trailing comma. For `{"a":]` it lands on the ':' and the answer
        // is false. The comparisons with begin keep p from being read before the text.
        const char* p = stop - 1;  // the offending token's last byte
        if (p >= begin) --p;
        while (p >= begin && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) --p;
        return p >= begin && *p == ',';
    };
    if (has("while parsing object key")) return has("unexpected '}'") ? "trailing comma" : "key must be a string";
    if (has("while parsing object separator")) return "expected `:`";
    if (has("while parsing object")) return "expected `,` or `}`";
    if (has("while parsing array")) return "expected `,` or `]`";
    if (has("unexpected ']'") && comma_before()) return "trailing comma";
    return "expected value";
}

// Receives the SAX events and writes targets as the values arrive, so a read that fails midway
// leaves the earlier fields already changed. Each event method acts by mode_ and returns false to
// stop the parser, with the reason left in `error`. An instance holds the state of a single read
// and is not reset for another.
class Handler {
public:
    // Top waits for the root. Keys and Elements are the two forms of a record, by name and by
    // position; Value means the next event belongs to fields_[cur_]. Skip, Bytes and Capture cover
    // a value of several events: an unknown key's, a byte array and a kept document. EnumKey,
    // EnumNull and EnumEnd follow the three steps of {name: null}. Done is reached when the root
    // is complete, and a syntax fault after it is worded as trailing characters.
    enum class Mode { Top, Keys, Elements, Value, Skip, Bytes, EnumKey, EnumNull, EnumEnd, Capture, Done };

    Handler(Fields fields, const ReadOptions& options) : fields_(fields), options_(options), seen_(fields.size()) {}

    // Start in the middle of a value: read_value reads one whole document into a single ValueTarget.
    void start_as_value() {
        mode_ = Mode::Value;
        // With Done as the mode to resume, the end of the value is also the end of the document,
        // where a record would go back to wait for its next key.
        resume_ = Mode::Done;
        cur_ = 0;
    }

    std::optional<std::string> error;
    Mode mode() const { return mode_; }

    // --- nlohmann SAX interface ---
    bool null() { return scalar(Null{}); }
    bool boolean(bool b) { return scalar(b); }
    bool number_integer(std::int64_t i) { return scalar(i); }
    bool number_unsigned(std::uint64_t u) { return scalar(u); }
    bool number_float(double d, const std::string& text) { return scalar(Float{d, text}); }
    bool string(std::string& s) { return scalar(&s); }
    // JSON text has no binary values, so the parser does not send this for it; replay uses it to
    // refuse what it cannot or will not pass on.
    bool binary(Ordered::binary_t&) { return fail("invalid type: binary"); }

    bool start_object(std::size_t) {
        // In the array form an object may itself be the next field's value, so the field is
        // selected first and mode_ may change from Elements to Value before the switch looks at
        // it.
        if (!begin_element()) return false;
        switch (mode_) {
        case Mode::Top:
            mode_ = resume_ = Mode::Keys;
            return true;
        case Mode::Value: {
            const Target& t = fields_[cur_].target;
            if (std::holds_alternative<EnumTarget>(t)) {
                mode_ = Mode::EnumKey;
                return true;
            }
            if (std::holds_alternative<ValueTarget>(t)) return begin_capture(Ordered::object());
            return fail(fmt::format("invalid type: map, expected {}", expected_of(t)));
        }
        case Mode::Skip:
            // Only the nesting depth is followed while skipping. For an unknown key with the value
            // {"y":[1]} the depth goes 1, 2, then back to 1 at the ']' and 0 at the '}', where the
            // reader resumes. Keys inside a skipped value are not compared with each other.
            ++skip_depth_;
            return true;
        case Mode::Capture:
            return open_container(Ordered::object());
        case Mode::Bytes:
            return fail("invalid type: map, expected u8");
        case Mode::EnumNull:
            return fail("invalid type: map, expected unit");
        default:
            return fail("unexpected map");
        }
    }

    bool key(std::string& k) {
        switch (mode_) {
        case Mode::Keys: {
            const std::size_t i = field_index(fields_, k);
            if (i == fields_.size()) {
                // Unknown keys are remembered so that a repeated one is refused just like a
                // repeated known one. The message format comes from the options at run time, with
                // the key as its one argument.
                for (const auto& u : unknown_seen_)
                    if (u == k) return fail(fmt::format(fmt::runtime(options_.duplicate_field), k));
                unknown_seen_.push_back(k);
                mode_ = Mode::Skip;
                skip_depth_ = 0;
                return true;
            }
            if (seen_[i]) return fail(fmt::format(fmt::runtime(options_.duplicate_field), k));
            seen_[i] = true;
            cur_ = i;
            mode_ = Mode::Value;
            return true;
        }
        case Mode::EnumKey: {
            const auto& e = std::get<EnumTarget>(fields_[cur_].target);
            // The enum's setter runs as soon as the name is recognised, before the null after it
            // has been checked.
            if (!set_enum(e, k)) return false;
            mode_ = Mode::EnumNull;
            return true;
        }
        case Mode::EnumEnd:
            return fail("invalid length: expected a map with a single variant key");
        case Mode::Skip:
            return true;
        case Mode::Capture: {
            Ordered* top = capture_stack_.back();
            if (top->contains(k)) return fail(fmt::format(fmt::runtime(options_.duplicate_field), k));
            // The key waits here until place() takes it. When the value is itself a container,
            // place() uses the key on opening it, before any inner key can overwrite it.
            pending_key_ = std::move(k);
            return true;
        }
        default:
            return fail("unexpected key");
        }
    }

    bool end_object() {
        switch (mode_) {
        case Mode::Keys:
            // Missing fields are looked for in table order, and the first one found is reported.
            // Fields that are not required are left untouched.
            for (std::size_t i = 0; i < fields_.size(); ++i)
                if (fields_[i].required && !seen_[i])
                    return fail(fmt::format(fmt::runtime(options_.missing_field), fields_[i].key));
            mode_ = Mode::Done;
            return true;
        case Mode::Skip:
            return end_skipped_container();
        case Mode::EnumEnd:
            mode_ = resume_;
            return true;
        case Mode::EnumKey:
            return fail(fmt::format("invalid value: empty map, expected {}", expected_of(fields_[cur_].target)));
        case Mode::Capture:
            return close_container();
        default:
            return fail("unexpected end of map");
        }
    }

    bool start_array(std::size_t) {
        // A root array is handled before begin_element and needs the caller's consent through
        // accept_array; its elements then fill the fields by position.
        if (mode_ == Mode::Top) {
            if (!options_.accept_array)
                return fail(fmt::format("invalid type: sequence, expected {}", options_.expecting));
            mode_ = resume_ = Mode::Elements;
            return true;
        }
        if (!begin_element()) return false;
        switch (mode_) {
        case Mode::Value: {
            const Target& t = fields_[cur_].target;
            if (auto* b = std::get_if<Bytes*>(&t)) {
                (*b)->clear();
                bytes_ = *b;
                mode_ = Mode::Bytes;
                return true;
            }
            if (auto* ob = std::get_if<std::optional<Bytes>*>(&t)) {
                // The optional is engaged when the array opens, so `[]` gives an empty byte string
                // and not an absent one; null is the form that resets it, in assign.
                bytes_ = &(*ob)->emplace();
                mode_ = Mode::Bytes;
                return true;
            }
            if (std::holds_alternative<ValueTarget>(t)) return begin_capture(Ordered::array());
            return fail(wrong_kind(t, "sequence"));
        }
        case Mode::Skip:
            ++skip_depth_;
            return true;
        case Mode::Capture:
            return open_container(Ordered::array());
        case Mode::Bytes:
            return fail("invalid type: sequence, expected u8");
        case Mode::EnumNull:
            return fail("invalid type: sequence, expected unit");
        case Mode::EnumKey:
        case Mode::EnumEnd:
        default:
            return fail("unexpected sequence");
        }
    }

    bool end_array() {
        switch (mode_) {
        case Mode::Elements:
            // A short array is accepted as long as the fields it leaves out are not required. With
            // three fields of which only the last is optional, two elements pass, while one
            // element fails with "invalid length 1, expected 3 elements".
            for (std::size_t i = elements_; i < fields_.size(); ++i)
                if (fields_[i].required)
                    return fail(fmt::format("invalid length {}, expected {} elements", elements_, fields_.size()));
            mode_ = Mode::Done;
            return true;
        case Mode::Bytes:
            bytes_ = nullptr;
            mode_ = resume_;
            return true;
        case Mode::Skip:
            return end_skipped_container();
        case Mode::Capture:
            return close_container();
        default:
            return fail("unexpected end of sequence");
        }
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // The root was already complete, so whatever the parser tripped over comes after the
        // document.
        if (mode_ == Mode::Done) return fail("trailing characters");
        return fail(syntax_message(ex.what(), text_.data(), *furthest_));
    }

    // The text being read and how far the parser got, for wording its syntax faults.
    void reading(std::string_view text, const char** furthest) {
        text_ = text;
        furthest_ = furthest;
    }

private:
    bool fail(std::string message) {
        // The first fault wins, so a later failure cannot replace the message nearest the cause.
        if (!error) error = std::move(message);
        return false;
    }

    // In the array form each element is the next field's value.
    bool begin_element() {
        // In any other mode this does nothing, which lets the event methods call it without
        // checking the form first.
        if (mode_ != Mode::Elements) return true;
        if (elements_ >= fields_.size())
            return fail(fmt::format("invalid length {}, expected {} elements", elements_ + 1, fields_.size()));
        // The element takes the current index and the counter moves on, so elements_ is the number
        // of elements begun, which end_array compares with the table.
        cur_ = elements_++;
        mode_ = Mode::Value;
        return true;
    }

    bool scalar(const Scalar& s) {
        if (!begin_element()) return false;
        switch (mode_) {
        case Mode::Top:
            return fail(fmt::format("invalid type: {}, expected {}", describe(s), options_.expecting));
        case Mode::Value:
            if (!assign(fields_[cur_].target, s)) return false;
            mode_ = resume_;
            return true;
        case Mode::Skip:
            // At depth 0 the scalar is the unknown key's whole value; deeper down it is just a
            // part of a container still being skipped.
            if (skip_depth_ == 0) mode_ = resume_;
            return true;
        case Mode::Bytes: {
            std::uint8_t b = 0;
            // Each element must be an integer from 0 to 255, so 256, -1 and 1.0 all stop the read.
            if (auto e = narrow(s, b)) return fail(std::move(*e));
            bytes_->push_back(b);
            return true;
        }
        case Mode::EnumNull:
            if (!std::holds_alternative<Null>(s))
                return fail(fmt::format("invalid type: {}, expected unit", describe(s)));
            mode_ = Mode::EnumEnd;
            return true;
        case Mode::Capture:
            return add_captured(scalar_value(s));
        default:
            return fail(fmt::format("unexpected {}", describe(s)));
        }
    }

    bool set_enum(const EnumTarget& e, std::string_view name) {
        for (std::size_t i = 0; i < e.names.size(); ++i)
            if (e.names[i] == name) {
                e.set(i);
                return true;
            }
        return fail(fmt::format("unknown variant `{}`, expected {}", name, expected_of(e)));
    }

    template <class I>
    bool assign_int(I* target, const Scalar& s) {
        if (auto e = narrow(s, *target)) return fail(std::move(*e));
        return true;
    }
    template <class I>
    bool assign_int(std::optional<I>* target, const Scalar& s) {
        // Null is taken care of before narrow, which would call it a wrong type.
        if (std::holds_alternative<Null>(s)) {
            target->reset();
            return true;
        }
        I v{};
        // The number goes through a local first, so the optional keeps its former value when
        // narrowing fails.
        if (auto e = narrow(s, v)) return fail(std::move(*e));
        *target = v;
        return true;
    }

    bool type_error(const Target& t, const Scalar& s) { return fail(wrong_kind(t, describe(s))); }

    bool assign(const Target& t, const Scalar& s) {
        // Dispatches on the target's type, with the checks made at compile time for each
        // alternative. Types not named below are the integer pointers and their optionals, which
        // assign_int handles; a new target type falls into that last branch unless it gets its
        // own.
        const bool is_null = std::holds_alternative<Null>(s);
        return std::visit(
            [&](auto&& target) -> bool {
                using T = std::decay_t<decltype(target)>;
                if constexpr (std::is_same_v<T, std::string*>) {
                    if (auto* str = std::get_if<std::string*>(&s)) {
                        *target = std::move(**str);
                        return true;
                    }
                    return type_error(t, s);
                } else if constexpr (std::is_same_v<T, std::optional<std::string>*>) {
                    if (is_null) return target->reset(), true;
                    if (auto* str = std::get_if<std::string*>(&s)) {
                        *target = std::move(**str);
                        return true;
                    }
                    return type_error(t, s);
                } else if constexpr (std::is_same_v<T, bool*> || std::is_same_v<T, std::optional<bool>*>) {
                    if (auto* b = std::get_if<bool>(&s)) {
                        *target = *b;
                        return true;
                    }
                    if constexpr (std::is_same_v<T, std::optional<bool>*>)
                        if (is_null) return target->reset(), true;
                    return type_error(t, s);
                } else if constexpr (std::is_same_v<T, double*> || std::is_same_v<T, std::optional<double>*>) {
                    if (auto* f = std::get_if<Float>(&s)) return *target = f->value, true;
                    // Integers are accepted for a double, so `3` reads as 3.0. Magnitudes above
                    // 2^53 may be rounded to a nearby double.
                    if (auto* i = std::get_if<std::int64_t>(&s)) return *target = static_cast<double>(*i), true;
                    if (auto* u = std::get_if<std::uint64_t>(&s)) return *target = static_cast<double>(*u), true;
                    if (is_null) {
                        // Non-finite doubles are written as null; a plain double reads it back as NaN.
                        if constexpr (std::is_same_v<T, double*>) *target = std::numeric_limits<double>::quiet_NaN();
                        else target->reset();
                        return true;
                    }
                    return type_error(t, s);
                } else if constexpr (std::is_same_v<T, Bytes*>) {
                    // Bytes are filled from start_array and the elements after it, so any scalar
                    // that gets here, null included, is of the wrong kind.
                    return type_error(t, s);
                } else if constexpr (std::is_same_v<T, std::optional<Bytes>*>) {
                    if (is_null) return target->reset(), true;
                    return type_error(t, s);
                } else if constexpr (std::is_same_v<T, EnumTarget>) {
                    if (auto* str = std::get_if<std::string*>(&s)) return set_enum(target, **str);
                    if (target.accept_index &&
                        (std::holds_alternative<std::int64_t>(s) || std::holds_alternative<std::uint64_t>(s))) {
                        std::uint64_t i = 0;
                        // narrow returns an error text on failure, so a true result here means the
                        // index was negative. With three names, 0 to 2 are accepted and 3 gives
                        // "invalid value: integer `3`, expected variant index 0 <= i < 3".
                        if (narrow(s, i) || i >= target.names.size())
                            return fail(fmt::format("invalid value: {}, expected variant index 0 <= i < {}",
                                                    describe(s), target.names.size()));
                        target.set(static_cast<std::size_t>(i));
                        return true;
                    }
                    return type_error(t, s);
                } else if constexpr (std::is_same_v<T, ValueTarget>) {
                    *target.value = scalar_value(s);
                    return true;
                } else {
                    return assign_int(target, s);
                }
            },
            t);
    }

    bool begin_capture(Ordered root) {
        // The document is built in place inside the target. capture_stack_ holds the containers
        // still open, outermost first, and starts with the target itself.
        Ordered* dest = std::get<ValueTarget>(fields_[cur_].target).value;
        *dest = std::move(root);
        capture_stack_.assign(1, dest);
        mode_ = Mode::Capture;
        return true;
    }

    Ordered* place(Ordered value) {
        // Adds a value to the innermost open container and returns where it now lives. Arrays and
        // ordered objects both keep their items in a vector, so adding one may move its siblings.
        // The pointers in capture_stack_ stay good because a parent gets no new item while one of
        // its children is open; keep that order if this changes.
        Ordered* top = capture_stack_.back();
        if (top->is_array()) {
            top->push_back(std::move(value));
            return &top->back();
        }
        // Duplicates were refused at the key, so the key can be appended as it is.
        auto& items = top->get_ref<Ordered::object_t&>();
        items.emplace_back(std::move(pending_key_), std::move(value));
        return &items.back().second;
    }

    bool add_captured(Ordered value) {
        place(std::move(value));
        return true;
    }

    bool open_container(Ordered empty) {
        capture_stack_.push_back(place(std::move(empty)));
        return true;
    }

    bool close_container() {
        capture_stack_.pop_back();
        // An empty stack means the target's own container has closed, so reading goes on with the
        // next key or element.
        if (capture_stack_.empty()) mode_ = resume_;
        return true;
    }

    bool end_skipped_container() {
        if (--skip_depth_ == 0) mode_ = resume_;
        return true;
    }

    Fields fields_;
    // Held by reference, and fields_ is a span, so the options and the table must both outlive the
    // handler.
    const ReadOptions& options_;
    std::string_view text_;
    // Set by reading() and used only to word parse errors. A replayed document has no text and
    // raises no parse errors, so there it stays null.
    const char** furthest_ = nullptr;
    Mode mode_ = Mode::Top;
    // The mode to return to once a field's value is complete: Keys, Elements, or Done for a lone
    // value.
    Mode resume_ = Mode::Done;
    std::size_t cur_ = 0;
    std::size_t elements_ = 0;
    std::size_t skip_depth_ = 0;
    std::vector<bool> seen_;
    std::vector<std::string> unknown_seen_;
    Bytes* bytes_ = nullptr;
    std::vector<Ordered*> capture_stack_;
    std::string pending_key_;
};

QueueError error_at(std::string message, std::string_view text, const char* stop) {
    std::uint64_t line = 1, column = 0;
    for (const char* p = text.data(); p < stop; ++p) {
        if (*p == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return QueueError::Json{{std::move(message), line, column}};
}

Result<void> run(std::string_view text, Handler& handler) {
    const char* furthest = text.data();
    TrackingIterator first{text.data(), &furthest};
    TrackingIterator last{text.data() + text.size(), nullptr};
    handler.reading(text, &furthest);
    bool ok = false;
    try {
        // The flags ask for a strict read, where anything but white space after the root is an
        // error, and for comments to be refused.
        ok = Ordered::sax_parse(first, last, &handler, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        // Exceptions are reported with their own text and no position.
        return fail(QueueError::Json{{e.what()}});
    }
    // The parser being satisfied is not enough: the handler must also have seen its root
    // completed.
    if (ok && handler.mode() == Handler::Mode::Done) return {};
    return fail(error_at(handler.error.value_or("EOF while parsing a value"), text, furthest));
}

// Feeds a parsed document to the handler as the parser would have.
bool replay(const Ordered& v, Handler& h, int depth) {
    // The root has depth 0, so values down to depth 512 are passed on and a deeper one ends the
    // replay. The limit bounds this function's recursion. The handler takes the binary value by
    // non-const reference, hence an allocated object and not a temporary.
    if (depth > 512) return h.binary(*std::make_unique<Ordered::binary_t>());
    switch (v.type()) {
    case Ordered::value_t::null:
        return h.null();
    case Ordered::value_t::boolean:
        return h.boolean(v.get<bool>());
    case Ordered::value_t::number_integer:
        return h.number_integer(v.get<std::int64_t>());
    case Ordered::value_t::number_unsigned:
        return h.number_unsigned(v.get<std::uint64_t>());
    case Ordered::value_t::number_float: {
        const double d = v.get<double>();
        // The dumped text stands in for the source text that the handler quotes when it refuses
        // the number.
        return h.number_float(d, v.dump());
    }
    case Ordered::value_t::string: {
        std::string s = v.get<std::string>();
        return h.string(s);
    }
    case Ordered::value_t::object: {
        if (!h.start_object(v.size())) return false;
        for (const auto& [k, child] : v.items()) {
            // The handler may move from the key it is given, so it gets a copy and the source
            // document stays as it was.
            std::string key = k;
            if (!h.key(key) || !replay(child, h, depth + 1)) return false;
        }
        return h.end_object();
    }
    case Ordered::value_t::array: {
        if (!h.start_array(v.size())) return false;
        for (const auto& child : v)
            if (!replay(child, h, depth + 1)) return false;
        return h.end_array();
    }
    default:
        return h.binary(*std::make_unique<Ordered::binary_t>());
    }
}

// Byte arrays as the writer writes them ("[1,2,3]": decimal bytes, no blanks, no leading zeros) are
// read straight from the text instead of a parser event per byte. The scan below finds them among the
// top-level members; the reader then runs over the text with each such array cut down to "[]", and the
// bytes are put in place once that read has passed. Anything else (another form of array, a document
// the scan does not follow, a read that fails) goes to the reader over the whole text, so what is
// accepted and every error stay the reader's own.
constexpr std::size_t kSpliceMinText = 1024;

struct ByteSplice {
    std::size_t begin = 0;  // the '['
    std::size_t end = 0;    // past the ']'
    std::size_t field = 0;
    Bytes bytes;
};

constexpr std::size_t kNpos = std::string_view::npos;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_blanks(std::string_view t, std::size_t i) {
    while (i < t.size() && blank(t[i])) ++i;
    return i;
}

// Past the closing quote of the string opening at t[i], or kNpos.
std::size_t skip_string(std::string_view t, std::size_t i) {
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return kNpos;
}

// Past the value starting at t[i], unchecked (the reader checks it), or kNpos.
std::size_t skip_value(std::string_view t, std::size_t i) {
    if (i >= t.size()) return kNpos;
    if (t[i] == '"') return skip_string(t, i);
    if (t[i] == '{' || t[i] == '[') {
        // Both kinds of bracket share one count, so `[}` passes as closed. That does no harm to
        // the result, because the reader still goes over this part of the text and refuses it.
        std::size_t depth = 0;
        while (i < t.size()) {
            const char c = t[i];
            if (c == '"') {
                i = skip_string(t, i);
                if (i == kNpos) return kNpos;
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            else if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return kNpos;
    }
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !blank(t[i])) ++i;
    // The position may be unchanged when no value is present, as in `{"a":}`; the reader reports
    // that fault.
    return i;
}

// The commas in [p, end), eight bytes at a time: a byte of w ^ kCommas is zero where w holds a comma,
// the sum below sets the high bit of every byte that is not zero, with no carry between bytes, and the
// product adds the eight flags up in the top byte.
std::size_t count_commas(const char* p, const char* end) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    constexpr std::uint64_t kCommas = 0x2C2C2C2C2C2C2C2CULL;
    std::size_t n = 0;
    for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t x = w ^ kCommas;
        const std::uint64_t found = ~(((x & kLow7) + kLow7) | x | kLow7) >> 7;  // 1 in each comma's byte
        n += static_cast<std::size_t>((found * 0x0101010101010101ULL) >> 56);
    }
    // The loop leaves at most seven bytes, which are counted one at a time.
    return n + static_cast<std::size_t>(std::count(p, end, ','));
}

// Reads the byte array opening at t[i] in the writer's form into `out`; past its ']', or kNpos.
std::size_t read_byte_array(std::string_view t, std::size_t i, Bytes& out) {
    // The writer's form has no strings or inner arrays, so the first ']' must be the array's own.
    // If it is not, some byte before it is neither a digit nor a comma and the checks below turn
    // the array down.
    const std::size_t close = t.find(']', i);
    if (close == kNpos) return kNpos;
    const char* p = t.data() + i + 1;
    const char* const end = t.data() + close;
    if (p == end) return close + 1;
    // One value more than there are commas: "1,2,3" has two commas and gives room for three. Both
    // loops keep to this size through o_end.
    const std::size_t count = count_commas(p, end) + 1;
    out.reserve(count);
    prefault_for_write(out.data(), out.capacity());
    out.resize(count);
    std::uint8_t* o = out.data();
    std::uint8_t* const o_end = o + out.size();
    // While three characters and the one after them lie before the ']', a value is read without a
    // branch on its length (random bytes have one, two or three digits in no order a predictor
    // learns): its length is the count of leading digits, and every rule of the form is checked into
    // one flag. The last values go through the plain loop below.
    bool bad = false;
    while (end - p >= 4 && o < o_end) {
        // Subtracting '0' as unsigned sends characters below it to huge numbers, so one comparison
        // with 9 tests for a digit. For "25,7" a is 2, b is 5 and c is huge: two is 1, three is 0,
        // length is 2, and the masks keep v2 = 25. p[2] is the comma, so p moves on by 3 to the 7.
        const unsigned a = static_cast<unsigned char>(p[0]) - '0';
        const unsigned b = static_cast<unsigned char>(p[1]) - '0';
        const unsigned c = static_cast<unsigned char>(p[2]) - '0';
        const unsigned two = b <= 9;
        const unsigned three = two & (c <= 9);
        const unsigned length = 1 + two + three;
        const unsigned v2 = a * 10 + b;
        const unsigned v = ((v2 * 10 + c) & (0u - three)) | (v2 & (0u - (two ^ three))) | (a & (two - 1));
        // Collects a missing first digit, a leading zero as in "07", a value above 255 and a
        // missing comma. A bad array is still walked to the end, but each step advances by at most
        // four bytes with at least four left, so it stays inside the array.
        bad |= (a > 9) | (two & (a == 0)) | (v > 255) | (p[length] != ',');
        *o++ = static_cast<std::uint8_t>(v);
        p += length + 1;
    }
    if (bad) return kNpos;
    for (;;) {
        const char* first = p;
        unsigned v = 0;
        while (p < end && *p >= '0' && *p <= '9' && p - first < 4) v = v * 10 + static_cast<unsigned>(*p++ - '0');
        const auto digits = p - first;
        if (digits == 0 || digits > 3 || (digits > 1 && *first == '0') || v > 255 || o == o_end) return kNpos;
        *o++ = static_cast<std::uint8_t>(v);
        // Success needs the text and the output to end together. After a trailing comma there is
        // no digit left to read, so the check above refuses it.
        if (p == end) return o == o_end ? close + 1 : kNpos;
        if (*p++ != ',') return kNpos;
    }
}

bool is_bytes_target(const Target& t) {
    return std::holds_alternative<Bytes*>(t) || std::holds_alternative<std::optional<Bytes>*>(t);
}

// The byte arrays of the top-level members that name byte fields; false when the text is not a
// top-level object the scan can follow.
bool find_byte_arrays(std::string_view t, Fields fields, std::vector<ByteSplice>& out) {
    // Walks the top-level members from left to right, so the splices come out in text order, which
    // read_object relies on when it copies the pieces between them.
    std::size_t i = skip_blanks(t, 0);
    if (i >= t.size() || t[i] != '{') return false;
    i = skip_blanks(t, i + 1);
    if (i < t.size() && t[i] == '}') return true;
    for (;;) {
        if (i >= t.size() || t[i] != '"') return false;
        const std::size_t key_end = skip_string(t, i);
        if (key_end == kNpos) return false;
        // Drops both quotes: for `"ab"` at i = 0, key_end is 4 and the key is the two characters
        // from 1.
        const std::string_view key = t.substr(i + 1, key_end - i - 2);
        // A key written with escapes is left to the reader, which resolves them.
        const std::size_t field = key.find('\\') == kNpos ? field_index(fields, key) : fields.size();
        i = skip_blanks(t, key_end);
        if (i >= t.size() || t[i] != ':') return false;
        i = skip_blanks(t, i + 1);
        if (field < fields.size() && is_bytes_target(fields[field].target) && i < t.size() && t[i] == '[') {
            ByteSplice splice{i, 0, field, {}};
            splice.end = read_byte_array(t, i, splice.bytes);
            // One byte array in another form gives up the whole scan, and the arrays already found
            // are then not used.
            if (splice.end == kNpos) return false;
            i = splice.end;
            out.push_back(std::move(splice));
        } else {
            i = skip_value(t, i);
            if (i == kNpos) return false;
        }
        i = skip_blanks(t, i);
        if (i >= t.size()) return false;
        // What follows the closing brace is not looked at; it stays in the text handed to the
        // reader, which refuses trailing characters.
        if (t[i] == '}') return true;
        if (t[i] != ',') return false;
        i = skip_blanks(t, i + 1);
    }
}

}  // namespace

Result<void> read_object(std::string_view text, Fields fields, const ReadOptions& options) {
    std::vector<ByteSplice> splices;
    // The cheap tests come first, so short texts and tables without byte fields do not pay for a
    // scan. With no array found there is nothing to gain, and the plain read below is used.
    if (text.size() >= kSpliceMinText && std::any_of(fields.begin(), fields.end(), [](const Field& f) {
            return is_bytes_target(f.target);
        }) && find_byte_arrays(text, fields, splices) && !splices.empty()) {
        std::string rest;
        std::size_t at = 0;
        for (const auto& splice : splices) {
            // Copies the text up to the array and puts an empty one in its place:
            // `{"d":[1,2],"n":3}` becomes `{"d":[],"n":3}`. The reader thus still sees the key,
            // and its checks for repeated and missing keys work as usual.
            rest.append(text.substr(at, splice.begin - at));
            rest.append("[]");
            at = splice.end;
        }
        rest.append(text.substr(at));
        Handler handler(fields, options);
        if (run(rest, handler)) {
            // The bytes go in after the read because the reader empties each target on meeting its
            // `[]`. A repeated key has made the read fail by now, so no two splices share a field.
            for (auto& splice : splices) {
                const Target& t = fields[splice.field].target;
                if (auto* b = std::get_if<Bytes*>(&t)) **b = std::move(splice.bytes);
                else **std::get_if<std::optional<Bytes>*>(&t) = std::move(splice.bytes);
            }
            return {};
        }
    }
    // After a failed shortcut the text is read again from the start with a fresh handler, since
    // the old one remembers the keys it saw. Positions in the shortened text would not match the
    // caller's, so its error is dropped and this read supplies one.
    Handler handler(fields, options);
    return run(text, handler);
}

// The handler applies the same field rules as for text, but with no text to point into, the faults
// are given no line or column.
Result<void> read_parsed_object(const Ordered& value, Fields fields, const ReadOptions& options) {
    Handler handler(fields, options);
    if (replay(value, handler, 0) && handler.mode() == Handler::Mode::Done) return {};
    return fail(QueueError::Json{{handler.error.value_or("incomplete document")}});
}

Result<Ordered> read_value(std::string_view text) {
    Ordered out;
    // A table of one field lets the capture code build the document directly in `out`. The key
    // plays no part, as start_as_value goes past the mode that looks keys up.
    const Field field{"", true, ValueTarget{&out}};
    const ReadOptions options;
    Handler handler(Fields(&field, 1), options);
    handler.start_as_value();
    KESTRO_TRY(run(text, handler));
    return out;
}

}  // namespace kestro::json

namespace kestro::json {

namespace {

// Stands between nlohmann's parser and an Events receiver, adding a depth limit, the sign of a
// negative zero and the worded syntax faults. It keeps no values, and a false from the receiver is
// handed back to the parser, which stops there.
class EventsAdapter {
public:
    EventsAdapter(Events& events, std::string_view text, const char** furthest, std::size_t max_depth)
        : events_(events), text_(text), furthest_(furthest), max_depth_(max_depth) {}

    std::optional<std::string> error;

    bool null() { return events_.null(); }
    bool boolean(bool b) { return events_.boolean(b); }
    // -0 arrives as the integer 0; as written it is a float.
    bool number_integer(std::int64_t i) {
        if (i == 0 && minus_zero()) return events_.floating(-0.0, "-0");
        return events_.integer(i);
    }
    bool number_unsigned(std::uint64_t u) {
        if (u == 0 && minus_zero()) return events_.floating(-0.0, "-0");
        return events_.unsigned_integer(u);
    }
    bool number_float(double d, const std::string& text) { return events_.floating(d, text); }
    bool string(std::string& s) { return events_.string(s); }
    bool binary(Ordered::binary_t&) { return refuse("invalid type: binary"); }
    // The depth is checked first, so the receiver is not told of a container that goes over the
    // limit.
    bool start_object(std::size_t) { return deeper() && events_.start_object(); }
    bool key(std::string& k) { return events_.key(k); }
    bool end_object() {
        --depth_;
        return events_.end_object();
    }
    bool start_array(std::size_t) { return deeper() && events_.start_array(); }
    bool end_array() {
        --depth_;
        return events_.end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // The receiver, not this class, knows whether the root is finished, so it is asked in
        // order to tell trailing text from a fault inside the document.
        if (events_.complete()) return refuse("trailing characters");
        return refuse(syntax_message(ex.what(), text_.data(), *furthest_));
    }

private:
    bool refuse(std::string message) {
        if (!error) error = std::move(message);
        return false;
    }
    bool deeper() {
        // Objects and arrays share the count, which the end events lower again. With a limit of 1,
        // `[1]` passes and the inner array of `[[1]]` is refused.
        if (++depth_ > max_depth_) return refuse("recursion limit exceeded");
        return true;
    }
    // The lexer has read one byte past the number unless the text ended; a zero integer's token is
    // "0" or "-0".
    bool minus_zero() const {
        const char* begin = text_.data();
        // Starts at the last byte read. In `[-0]` that is the ']', so p steps back to the '0' and
        // finds the '-' before it; when the text ends with the number, p is on the '0' already.
        // The test p > begin keeps p[-1] inside the text.
        const char* p = *furthest_ - 1;
        if (p >= begin && (*p < '0' || *p > '9')) --p;
        return p > begin && *p == '0' && p[-1] == '-';
    }

    Events& events_;
    std::string_view text_;
    const char** furthest_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
};

}  // namespace

Result<void> read_events(std::string_view text, Events& events, std::size_t max_depth) {
    const char* furthest = text.data();
    TrackingIterator first{text.data(), &furthest};
    TrackingIterator last{text.data() + text.size(), nullptr};
    EventsAdapter adapter(events, text, &furthest, max_depth);
    bool ok = false;
    try {
        ok = Ordered::sax_parse(first, last, &adapter, nlohmann::json::input_format_t::json, true, false);
    } catch (const std::exception& e) {
        return fail(QueueError::Json{{e.what()}});
    }
    if (ok && events.complete()) return {};
    // The receiver's own reason comes first, then the adapter's. The last text covers a read that
    // stopped or ended incomplete with neither of them giving a reason.
    std::string message = !events.refusal.empty() ? events.refusal
                          : adapter.error        ? *adapter.error
                                                 : std::string("EOF while parsing a value");
    return fail(error_at(std::move(message), text, furthest));
}

}  // namespace kestro::json
