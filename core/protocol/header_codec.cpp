/*
 * Turns a header's JSON text into a filled message record, and a record back into compact JSON,
 * both driven by a table of slots that point into the record. Reading takes two steps:
 * HeaderEvents collects values and settles the kind while the JSON is parsed, then match_members
 * or match_elements passes them through convert into the slots. The second step has to wait,
 * because the table exists only after MessageSet::build has made a record of the chosen kind.
 * Writing needs one step, from write_header through write_header_member. Field faults come back as
 * QueueError::Json texts that name what was found and what was expected.
 */
#include "core/protocol/header_codec.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/util/json_reader.hpp"

namespace kestro::protocol {

namespace {

// Members deeper than the header object's own level 1 are held whole; the limit keeps a hostile
// header from recursing without end.
constexpr std::size_t kMaxDepth = 127;

// Holds one parsed JSON value, with `type` telling which of the other fields counts. In an object,
// key() appends to `keys` and slot() then appends to `items`, which is what keeps the two
// parallel.
struct Value {
    // Int is used for negative numbers and Uint for the rest, so 5 is Uint and -5 is Int whichever
    // callback delivered the number.
    enum class Type { Null, Bool, Int, Uint, Float, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0;
    std::string text;                // a string's text
    std::vector<Value> items;        // array elements, or object member values
    std::vector<std::string> keys;   // object member names, parallel to items
};

// A top-level member other than "type". Repeats are kept as separate entries, so that
// match_members can refuse a declared name that comes twice.
struct Member {
    std::string name;
    Value value;
};

std::string escape_for_description(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) out += fmt::format("\\u{{{:x}}}", c);
            else out += static_cast<char>(c);
        }
    }
    return out;
}

// The search set also holds `e`, so 1e+30 gets no suffix, and `n`, which occurs in both inf and
// nan.
std::string float_text(double d) {
    std::string s = fmt::format("{}", d);
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // 3.0, not 3; inf and nan stay
    return s;
}

// Gives the "found" half of an error text. Int and Uint both read as "integer", and containers are
// named by shape alone, so the contents of a large value stay out of the message.
std::string describe(const Value& v) {
    switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return fmt::format("boolean `{}`", v.boolean);
    case Value::Type::Int: return fmt::format("integer `{}`", v.integer);
    case Value::Type::Uint: return fmt::format("integer `{}`", v.unsigned_integer);
    case Value::Type::Float: return fmt::format("floating point `{}`", float_text(v.floating));
    case Value::Type::String: return fmt::format("string \"{}\"", escape_for_description(v.text));
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
    }
    return "value";
}

// Two names give "`a` or `b`"; any other count gives the list form, so a single name reads "one of
// `a`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string expected;
    if (names.size() == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) expected += fmt::format("{}`{}`", i ? ", " : "", names[i]);
    }
    return fmt::format("unknown variant `{}`, expected {}", name, expected);
}

// Reads the header's top level itself and holds every other member whole, so the kind can be chosen
// by "type" wherever it stands and fields matched once the object has closed.
class HeaderEvents final : public json::Events {
public:
    // Keeps a reference to the set, which must therefore outlive this object.
    explicit HeaderEvents(const MessageSet& set) : set_(set) {}

    // Index into the set's `types`, later handed to build; empty until a known type name has been
    // read.
    std::optional<std::size_t> kind;
    bool positional = false;
    std::vector<Member> members;      // object form, in order met
    std::vector<Value> elements;      // array form, after the type

    bool null() override { return scalar(Value{}); }
    bool boolean(bool b) override {
        Value v;
        v.type = Value::Type::Bool;
        v.boolean = b;
        return scalar(std::move(v));
    }
    bool integer(std::int64_t i) override {
        Value v;
        // Zero and up are stored as Uint, so that to_int finds a number in one place whichever
        // callback brought it.
        if (i >= 0) {
            v.type = Value::Type::Uint;
            v.unsigned_integer = static_cast<std::uint64_t>(i);
        } else {
            v.type = Value::Type::Int;
            v.integer = i;
        }
        return scalar(std::move(v));
    }
    bool unsigned_integer(std::uint64_t u) override {
        Value v;
        v.type = Value::Type::Uint;
        v.unsigned_integer = u;
        return scalar(std::move(v));
    }
    bool floating(double d, std::string_view) override {
        Value v;
        v.type = Value::Type::Float;
        v.floating = d;
        return scalar(std::move(v));
    }
    // Moves the text out of the caller's string, which is left in a moved-from state.
    bool string(std::string& s) override {
        Value v;
        v.type = Value::Type::String;
        v.text = std::move(s);
        return scalar(std::move(v));
    }
    bool start_object() override { return open(Value::Type::Object); }
    bool start_array() override { return open(Value::Type::Array); }
    bool key(std::string& name) override {
        // An open inner container means the name belongs to that nested object, where "type" is an
        // ordinary key.
        if (!stack_.empty()) {
            stack_.back()->keys.push_back(std::move(name));
            return true;
        }
        // The header object's own members.
        if (name == "type") {
            // Refused at the key, before its value is read. Other repeated names wait for
            // match_members, since the field table is not known yet.
            if (type_seen_) return refuse("duplicate field `type`");
            type_seen_ = true;
            // Tells the next value event that it carries the type, wherever the member stands in
            // the object.
            expect_type_ = true;
            return true;
        }
        // The value starts as null and is filled through slot() when its event arrives.
        members.push_back(Member{std::move(name), {}});
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool complete() const override { return complete_; }

private:
    // Returns false so that a callback can store the message and report failure in a single return
    // statement.
    bool refuse(std::string message) {
        refusal = std::move(message);
        return false;
    }

    // Where the next value goes, below the header's own level.
    Value* slot() {
        // In an array or object below the top level, the new value is appended to the innermost
        // open container.
        if (!stack_.empty()) return &stack_.back()->items.emplace_back();
        if (positional) return &elements.emplace_back();
        return &members.back().value;
    }

    // Accepts a string that equals one of the set's names and records its index. Anything else is
    // refused, as in "invalid type: integer `5`, expected variant identifier".
    bool take_type(const Value& v) {
        expect_type_ = false;
        if (v.type != Value::Type::String)
            return refuse(fmt::format("invalid type: {}, expected variant identifier", describe(v)));
        for (std::size_t i = 0; i < set_.types.size(); ++i)
            if (set_.types[i] == v.text) {
                kind = i;
                return true;
            }
        return refuse(unknown_variant(v.text, set_.types));
    }

    // True for the value after a top-level "type" key in object form, and for the first element in
    // array form.
    bool at_type_position() const { return stack_.empty() && (expect_type_ || (positional && !type_seen_)); }

    bool scalar(Value v) {
        // Reached when the whole header is a bare value: `5` gives "invalid type: integer `5`,
        // expected " and then the set's description.
        if (!top_open_) return refuse(fmt::format("invalid type: {}, expected {}", describe(v), set_.description));
        if (at_type_position()) {
            type_seen_ = true;
            return take_type(v);
        }
        *slot() = std::move(v);
        return true;
    }

    bool open(Value::Type type) {
        // The first container is the header itself. It is not pushed, so an empty stack means the
        // header's own level in key(), slot() and close().
        if (!top_open_) {
            top_open_ = true;
            positional = type == Value::Type::Array;
            return true;
        }
        // A container cannot name a type, so take_type refuses it here, with an empty Value that
        // serves only to describe it as "map" or "sequence".
        if (at_type_position()) {
            Value v;
            v.type = type;
            return take_type(v);
        }
        Value* v = slot();
        v->type = type;
        // The pointer goes into a vector's element and stays valid while it is on the stack: until
        // this container closes, new values go into it or its descendants, so the vector that
        // holds it does not grow.
        stack_.push_back(v);
        return true;
    }

    bool close() {
        // Closes an inner container. With an empty stack it is the header that closes, and `{}` or
        // `[]` fails there for want of a type.
        if (!stack_.empty()) {
            stack_.pop_back();
            return true;
        }
        if (!type_seen_) return refuse("missing field `type`");
        complete_ = true;
        return true;
    }

    const MessageSet& set_;
    std::vector<Value*> stack_;
    bool top_open_ = false;
    bool type_seen_ = false;
    bool expect_type_ = false;
    bool complete_ = false;
};

// Passes a message without a line or column, because the values are matched after parsing and
// carry no positions.
Result<void> field_fault(std::string message) { return fail(QueueError::Json{{std::move(message)}}); }

// Gives the width named in error texts. The last branch takes whatever is not listed, so a new
// integer slot type needs its own branch.
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else return "u64";
}

// Range-checks before narrowing, and leaves `out` untouched on failure. For a u32 slot, -1 and
// 4294967296 are both an "invalid value", while 3.0 is an "invalid type" because floats are not
// converted, even whole ones.
template <class I>
Result<void> to_int(const Value& v, I& out) {
    if (v.type == Value::Type::Int) {
        if (std::in_range<I>(v.integer)) {
            out = static_cast<I>(v.integer);
            return {};
        }
        return field_fault(fmt::format("invalid value: {}, expected {}", describe(v), int_name<I>()));
    }
    if (v.type == Value::Type::Uint) {
        if (std::in_range<I>(v.unsigned_integer)) {
            out = static_cast<I>(v.unsigned_integer);
            return {};
        }
        return field_fault(fmt::format("invalid value: {}, expected {}", describe(v), int_name<I>()));
    }
    return field_fault(fmt::format("invalid type: {}, expected {}", describe(v), int_name<I>()));
}

Result<void> to_text(const Value& v, std::string& out) {
    if (v.type != Value::Type::String) return field_fault(fmt::format("invalid type: {}, expected a string", describe(v)));
    out = v.text;
    return {};
}

// Finds the index of a name given either as a string or as an object with one member whose value
// is null or {}. For a listed name `x`, "x", {"x":null} and {"x":{}} give the same index; {"x":1}
// fails with "expected unit".
template <std::size_t N>
Result<std::size_t> to_enum(const Value& v, const std::array<std::string_view, N>& names) {
    auto find = [&](const std::string& name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == name) return i;
        return fail(QueueError::Json{{unknown_variant(name, names)}});
    };
    if (v.type == Value::Type::String) return find(v.text);
    if (v.type != Value::Type::Object)
        return fail(QueueError::Json{{fmt::format("invalid type: {}, expected string or map", describe(v))}});
    // Having exactly one item also makes keys[0] and items[0] below valid. A repeated key counts
    // twice and is refused here.
    if (v.items.size() != 1) return fail(QueueError::Json{{"invalid value: map, expected map with a single key"}});
    auto index = find(v.keys[0]);
    if (!index) return index;
    const Value& unit = v.items[0];
    const bool empty_object = unit.type == Value::Type::Object && unit.items.empty();
    if (unit.type != Value::Type::Null && !empty_object)
        return fail(QueueError::Json{{fmt::format("invalid type: {}, expected unit", describe(unit))}});
    return index;
}

// Picks the conversion from the pointer type held in the slot. Null resets an optional slot; any
// other slot refuses it as an invalid type, even when the field itself may be left out.
Result<void> convert(const Value& v, const Slot& slot) {
    const bool is_null = v.type == Value::Type::Null;
    return std::visit(
        [&](auto* target) -> Result<void> {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return to_text(v, *target);
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                if (is_null) return target->reset(), Result<void>{};
                // The optional is engaged before the text is checked, so after a fault it may hold
                // an empty string. The record must be dropped on error, as decode in messages.cpp
                // does.
                KESTRO_TRY(to_text(v, target->emplace()));
                return {};
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                if (v.type != Value::Type::Array)
                    return field_fault(fmt::format("invalid type: {}, expected a sequence", describe(v)));
                target->clear();
                for (const Value& item : v.items) KESTRO_TRY(to_text(item, target->emplace_back()));
                return {};
            } else if constexpr (std::is_same_v<T, bool>) {
                if (v.type != Value::Type::Bool)
                    return field_fault(fmt::format("invalid type: {}, expected a boolean", describe(v)));
                *target = v.boolean;
                return {};
            } else if constexpr (std::is_same_v<T, StepKind>) {
                // The index found is cast straight to the enum, so the order of the names must
                // follow the enumerators' values. The same holds for the failure kinds below.
                auto i = to_enum(v, kStepKindNames);
                if (!i) return fail(std::move(i).error());
                *target = static_cast<StepKind>(*i);
                return {};
            } else if constexpr (std::is_same_v<T, std::optional<StepFailureKind>>) {
                if (is_null) return target->reset(), Result<void>{};
                auto i = to_enum(v, kStepFailureKindNames);
                if (!i) return fail(std::move(i).error());
                *target = static_cast<StepFailureKind>(*i);
                return {};
            } else if constexpr (requires { typename T::value_type; }) {  // optional integers
                // This test matches any type with a value_type, strings and vectors included, so
                // their branches have to stay ahead of it.
                if (is_null) return target->reset(), Result<void>{};
                typename T::value_type x{};
                KESTRO_TRY(to_int(v, x));
                *target = x;
                return {};
            } else {
                return to_int(v, *target);
            }
        },
        slot);
}

// Absent value of a field left off: optional fields and lists keep their initial (empty) value.
void clear_slot(const Slot& slot) {
    // Slots that are neither optional nor a list match no branch and keep what they hold:
    // StepAck's `already` stays false when an array ends before it.
    std::visit(
        [](auto* target) {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (requires { target->reset(); }) target->reset();
            else if constexpr (std::is_same_v<T, std::vector<std::string>>) target->clear();
        },
        slot);
}

// Converts members in the order met, so the first bad one in the text is reported. Missing fields
// are looked for afterwards, in table order: a heartbeat with no members but its type gives
// "missing field `free_slots`".
Result<void> match_members(const std::vector<Member>& members, HeaderFields fields) {
    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : members) {
        std::size_t i = 0;
        while (i < fields.size() && fields[i].name != m.name) ++i;
        if (i == fields.size()) continue;  // undeclared members are dropped, repeats included
        // Tested before converting, so a repeat is refused whatever its value, even if it equals
        // the first.
        if (seen[i]) return field_fault(fmt::format("duplicate field `{}`", m.name));
        seen[i] = true;
        KESTRO_TRY(convert(m.value, fields[i].slot));
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return field_fault(fmt::format("missing field `{}`", fields[i].name));
    return {};
}

std::string kind_description(std::string_view type, std::size_t n) {
    return fmt::format("a {} header with {} element{}", type, n, n == 1 ? "" : "s");
}

// Pairs elements with fields by index, the type having been taken off already. Unlike object
// members, surplus elements are an error.
Result<void> match_elements(const std::vector<Value>& elements, HeaderFields fields, std::string_view type) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i < elements.size()) {
            KESTRO_TRY(convert(elements[i], fields[i].slot));
        } else if (fields[i].may_end_array) {
            clear_slot(fields[i].slot);
        } else {
            // The length reported is the index of the first field that cannot be left off.
            // ["progress","j1"] has one element after the type, so it stops at index 1: "invalid
            // length 1, expected a progress header with 3 elements".
            return field_fault(fmt::format("invalid length {}, expected {}", i, kind_description(type, fields.size())));
        }
    }
    // Checked after the conversions, so a bad element is reported before a surplus one.
    // ["heartbeat",1,2] gives "invalid length 2, expected 1 element in sequence".
    if (elements.size() > fields.size())
        return field_fault(fmt::format("invalid length {}, expected {} element{} in sequence", elements.size(),
                                       fields.size(), fields.size() == 1 ? "" : "s"));
    return {};
}

}  // namespace

Result<void> decode_header(std::string_view header, const MessageSet& set) {
    HeaderEvents events(set);
    auto parsed = json::read_events(header, events, kMaxDepth);
    // Trailing characters are reported only once the fields have read without fault.
    std::optional<QueueError> trailing;
    if (!parsed) {
        // Without a closed header there is nothing to match, so the parse error is returned at
        // once. After a closed header it is held back, and a field fault takes precedence over it.
        if (!events.complete()) return fail(std::move(parsed).error());
        trailing = std::move(parsed).error();
    }
    // Dereferenced without a test: complete() requires a type to have been seen, and this relies
    // on parsing having stopped if that type was refused.
    const std::size_t kind = *events.kind;
    // The callback runs inside build, while the new record and its field table are alive; the
    // slots must not be used after it returns.
    KESTRO_TRY(set.build(kind, [&](HeaderFields fields) -> Result<void> {
        if (events.positional) return match_elements(events.elements, fields, set.types[kind]);
        return match_members(events.members, fields);
    }));
    if (trailing) return fail(std::move(*trailing));
    return {};
}

void write_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
            if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Writes by slot type, mirroring convert: an empty optional becomes null and an empty list [].
// Leaving a member out altogether is decided by the caller.
void write_header_member(std::string& out, bool& first, std::string_view key, const Slot& value) {
    if (!first) out += ',';
    first = false;
    write_json_string(out, key);
    out += ':';
    std::visit(
        [&](auto* v) {
            using T = std::remove_pointer_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                write_json_string(out, *v);
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                if (*v) write_json_string(out, **v);
                else out += "null";
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                out += '[';
                for (std::size_t i = 0; i < v->size(); ++i) {
                    if (i) out += ',';
                    write_json_string(out, (*v)[i]);
                }
                out += ']';
            } else if constexpr (std::is_same_v<T, bool>) {
                out += *v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, StepKind>) {
                write_json_string(out, step_kind_name(*v));
            } else if constexpr (std::is_same_v<T, std::optional<StepFailureKind>>) {
                if (*v) write_json_string(out, step_failure_kind_name(**v));
                else out += "null";
            } else if constexpr (requires { typename T::value_type; }) {
                // As in convert, this catches the remaining optionals, the integer ones, and must
                // follow the string and vector branches.
                if (*v) fmt::format_to(std::back_inserter(out), "{}", **v);
                else out += "null";
            } else {
                fmt::format_to(std::back_inserter(out), "{}", *v);
            }
        },
        value);
}

// For a progress record with job_id "j1", progress 50 and no lease, the result is
// {"type":"progress","job_id":"j1","progress":50}.
std::string write_header(std::string_view type, HeaderFields fields) {
    std::string out;
    out.reserve(128);
    out += '{';
    bool first = true;
    // A slot needs a pointer to std::string, so the view is copied into a local that lives through
    // the call.
    std::string type_text(type);
    write_header_member(out, first, "type", &type_text);
    for (const HeaderField& f : fields) {
        if (f.omit_when_absent) {
            const bool absent = std::visit(
                [](auto* v) {
                    // Only optionals can count as absent; a field of another type is written even
                    // with the flag set, an empty list as [].
                    if constexpr (requires { v->has_value(); }) return !v->has_value();
                    else return false;
                },
                f.slot);
            if (absent) continue;
        }
        write_header_member(out, first, f.name, f.slot);
    }
    out += '}';
    return out;
}

}  // namespace kestro::protocol
