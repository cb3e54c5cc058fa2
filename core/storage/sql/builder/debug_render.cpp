/*
 * Turns a statement into one line for diagnostics. debug_render copies the SQL text and walks the
 * binds in order, taking the type label from type_name and the size from byte_length, so the nth
 * item in the brackets describes the nth bind. The value itself is used just for measuring.
 */
#include "core/storage/sql/builder/debug_render.hpp"

#include <fmt/format.h>

namespace kestro::sql {

namespace {

std::string_view type_name(BindType t) {
    switch (t) {
        case BindType::Text: return "text";
        case BindType::Blob: return "bytea";
        case BindType::Int4: return "int4";
        case BindType::Int8: return "int8";
        case BindType::Float8: return "float8";
        case BindType::Bool: return "bool";
        case BindType::TextArray: return "text[]";
        case BindType::Int4Array: return "int4[]";
        case BindType::Int8Array: return "int8[]";
        case BindType::BlobArray: return "bytea[]";
    }
    // Reached only by a value outside the enumerators above.
    return "?";
}

// Measures the data held, not the wire format. Three int4 elements give 12, and the texts "ab" and
// "c" give 3, with no allowance for separators.
std::size_t byte_length(const BindValue& v) {
    return std::visit(
        [](const auto& x) -> std::size_t {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, BlobBind>) {
                return x.size();
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                std::size_t n = 0;
                for (const auto& s : x) n += s.size();
                return n;
            } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>> || std::is_same_v<T, std::vector<std::int64_t>>) {
                return x.size() * sizeof(typename T::value_type);
            } else if constexpr (std::is_same_v<T, std::vector<std::optional<Blob>>>) {
                std::size_t n = 0;
                // Null elements add nothing, so they do not show in the total.
                for (const auto& b : x) n += b ? b->size() : 0;
                return n;
            } else {
                return sizeof(T);
            }
        },
        v);
}

}  // namespace

std::string debug_render(const Statement& statement) {
    std::string out = statement.text;
    out += " [";
    // A text bind "abc" followed by a null int8 renders as [text 3 bytes, int8 null]; no binds
    // leave an empty pair of brackets.
    for (std::size_t i = 0; i < statement.binds.size(); ++i) {
        const auto& b = statement.binds[i];
        if (i > 0) out += ", ";
        if (!b.value)
            out += fmt::format("{} null", type_name(b.type));
        else
            out += fmt::format("{} {} bytes", type_name(b.type), byte_length(*b.value));
    }
    out += "]";
    return out;
}

}  // namespace kestro::sql
