/*
 * Translates between the program's SQL values and PostgreSQL's binary wire format. On the way out,
 * bind_type_oid names the server type of a bind and encode_bind_value writes its bytes, and the
 * two must agree for every bind type. On the way in, decode_value picks a decoder by the column's
 * type oid and checks the length of fixed-size types before reading. Multi-byte numbers are
 * big-endian in both directions. The functions share no state and can be called in any order.
 */
#include "core/storage/postgres/pg_binary.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace kestro::postgres {

namespace {

// Appends the highest byte first, whatever the machine's own byte order: an int32 of 258 becomes
// 00 00 01 02. The value is made unsigned so that shifting a negative number brings in no sign
// bits.
template <class T>
void put_be(std::string& out, T value) {
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(value);
    // `shift` must stay signed, since the loop ends when it drops below zero.
    for (int shift = (sizeof(U) - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((u >> shift) & 0xff));
}

// Reverses put_be. It does no bounds check, so callers must first make sure that sizeof(T) bytes
// follow `offset`.
template <class T>
T get_be(std::string_view bytes, std::size_t offset = 0) {
    using U = std::make_unsigned_t<T>;
    U u = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and spoil
    // the bits already gathered.
    for (std::size_t i = 0; i < sizeof(U); ++i) u = static_cast<U>((u << 8) | static_cast<unsigned char>(bytes[offset + i]));
    return static_cast<T>(u);
}

// One-dimensional array with lower bound 1; `has_null` when an element is NULL (length -1, written by
// `put_element`).
template <class T, class PutElement>
std::string encode_array(const std::vector<T>& items, Oid element_type, PutElement put_element, bool has_null = false) {
    std::string out;
    // An empty array has zero dimensions and stops after the 12-byte header, with no length or
    // lower bound.
    put_be<std::int32_t>(out, items.empty() ? 0 : 1);
    put_be<std::int32_t>(out, has_null ? 1 : 0);
    put_be<std::int32_t>(out, static_cast<std::int32_t>(element_type));
    if (!items.empty()) {
        put_be<std::int32_t>(out, static_cast<std::int32_t>(items.size()));
        put_be<std::int32_t>(out, 1);
    }
    // `put_element` writes each length prefix itself. Two int4 items take 20 bytes of header and 2
    // * (4 + 4) of elements, 36 in all.
    for (const auto& item : items) put_element(out, item);
    return out;
}

Result<sql::Value> size_error(Oid type, std::size_t got) {
    return fail(QueueError::Storage{fmt::format("unexpected size {} of a binary value of type oid {}", got, type)});
}

// numeric: ndigits, weight, sign, dscale, then base-10000 digits. Whole values that fit become
// integers (SUM over bigint yields numeric); everything else becomes a double.
Result<sql::Value> decode_numeric(std::string_view bytes) {
    if (bytes.size() < 8) return size_error(oid::kNumeric, bytes.size());
    const auto ndigits = get_be<std::int16_t>(bytes, 0);
    const auto weight = get_be<std::int16_t>(bytes, 2);
    const auto sign = get_be<std::uint16_t>(bytes, 4);
    const auto dscale = get_be<std::int16_t>(bytes, 6);
    // The exact length check also keeps the digit reads in the loop within bounds.
    if (ndigits < 0 || bytes.size() != 8 + static_cast<std::size_t>(ndigits) * 2)
        return size_error(oid::kNumeric, bytes.size());
    // The special values are marked in the sign field, so they are settled before any digit is
    // read.
    if (sign == 0xC000) return sql::Value{std::numeric_limits<double>::quiet_NaN()};
    if (sign == 0xD000) return sql::Value{std::numeric_limits<double>::infinity()};
    if (sign == 0xF000) return sql::Value{-std::numeric_limits<double>::infinity()};
    const bool negative = sign == 0x4000;
    // A nonzero display scale makes the result a double even when the fraction is zero, so 5.00
    // comes back as 5.0.
    bool whole = dscale == 0;
    __int128 integer = 0;
    double real = 0;
    for (int i = 0; i < ndigits; ++i) {
        const auto digit = get_be<std::int16_t>(bytes, 8 + static_cast<std::size_t>(i) * 2);
        const int power = weight - i;  // this digit counts 10000^power
        // The double is summed alongside the integer so that it is ready if the integer has to be
        // given up. For 1.5 the digits are 1 and 5000 with weight 0: 1 + 5000 / 10000.
        real += digit * std::pow(10000.0, power);
        if (power < 0) {
            if (digit != 0) whole = false;
            continue;
        }
        if (whole) {
            __int128 term = digit;
            // Trailing zero digits may be left out of the data, so the power comes from the
            // weight: 10000 can arrive as the single digit 1 with weight 1. Checking after every
            // step keeps the 128-bit term from overflowing.
            for (int p = 0; p < power && whole; ++p) {
                term *= 10000;
                if (term > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1) whole = false;
            }
            integer += term;
            // The magnitude may reach 2^63, one above the int64 maximum, because the smallest
            // int64 has that magnitude once negated.
            if (integer > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1) whole = false;
        }
    }
    if (whole) {
        const __int128 value = negative ? -integer : integer;
        // Turns away a positive 2^63, which passed the check in the loop; it is returned as a
        // double.
        if (value >= std::numeric_limits<std::int64_t>::min() && value <= std::numeric_limits<std::int64_t>::max())
            return sql::Value{static_cast<std::int64_t>(value)};
    }
    return sql::Value{negative ? -real : real};
}

}  // namespace

// For arrays this gives the oid of the array type, while encode_array writes the oid of the
// element type into the data.
Oid bind_type_oid(sql::BindType type) {
    switch (type) {
        case sql::BindType::Text: return oid::kText;
        case sql::BindType::Blob: return oid::kBytea;
        case sql::BindType::Int4: return oid::kInt4;
        case sql::BindType::Int8: return oid::kInt8;
        case sql::BindType::Float8: return oid::kFloat8;
        case sql::BindType::Bool: return oid::kBool;
        case sql::BindType::TextArray: return oid::kTextArray;
        case sql::BindType::Int4Array: return oid::kInt4Array;
        case sql::BindType::Int8Array: return oid::kInt8Array;
        case sql::BindType::BlobArray: return oid::kByteaArray;
    }
    // Reached only by a value outside the enum; 0 is PostgreSQL's invalid oid.
    return 0;
}

// `bind.value` must be set, as it is dereferenced unchecked, and must hold the alternative that
// `bind.type` names, or std::get throws. Scalars carry no length prefix; only array elements do.
std::string encode_bind_value(const sql::Bind& bind) {
    std::string out;
    const sql::BindValue& v = *bind.value;
    switch (bind.type) {
        case sql::BindType::Text: return std::get<std::string>(v);
        case sql::BindType::Blob: {
            const auto b = std::get<sql::BlobBind>(v).bytes();
            return std::string(b.begin(), b.end());
        }
        case sql::BindType::Int4: put_be(out, std::get<std::int32_t>(v)); break;
        case sql::BindType::Int8: put_be(out, std::get<std::int64_t>(v)); break;
        // put_be works on integers, so the double's bits are reinterpreted, not converted.
        case sql::BindType::Float8: put_be(out, std::bit_cast<std::uint64_t>(std::get<double>(v))); break;
        case sql::BindType::Bool: out.push_back(std::get<bool>(v) ? 1 : 0); break;
        case sql::BindType::TextArray:
            return encode_array(std::get<std::vector<std::string>>(v), oid::kText, [](std::string& o, const std::string& s) {
                put_be<std::int32_t>(o, static_cast<std::int32_t>(s.size()));
                o += s;
            });
        case sql::BindType::Int4Array:
            return encode_array(std::get<std::vector<std::int32_t>>(v), oid::kInt4, [](std::string& o, std::int32_t x) {
                put_be<std::int32_t>(o, 4);
                put_be(o, x);
            });
        case sql::BindType::Int8Array:
            return encode_array(std::get<std::vector<std::int64_t>>(v), oid::kInt8, [](std::string& o, std::int64_t x) {
                put_be<std::int32_t>(o, 8);
                put_be(o, x);
            });
        case sql::BindType::BlobArray: {
            const auto& items = std::get<std::vector<std::optional<sql::Blob>>>(v);
            // The null flag stands in the header ahead of the elements, so the list is scanned
            // before encoding.
            const bool has_null = std::ranges::any_of(items, [](const auto& b) { return !b; });
            return encode_array(
                items, oid::kBytea,
                [](std::string& o, const std::optional<sql::Blob>& b) {
                    put_be<std::int32_t>(o, b ? static_cast<std::int32_t>(b->size()) : -1);
                    if (b) o.append(b->begin(), b->end());
                },
                has_null);
        }
    }
    return out;
}

// Booleans and integers all come back as int64, and both float types as double, so readers handle
// fewer kinds of value. A wrong size or an unknown type is an error, not a guess.
Result<sql::Value> decode_value(Oid type, std::string_view bytes) {
    switch (type) {
        case oid::kBool:
            if (bytes.size() != 1) return size_error(type, bytes.size());
            return sql::Value{std::int64_t{bytes[0] != 0 ? 1 : 0}};
        case oid::kInt2:
            if (bytes.size() != 2) return size_error(type, bytes.size());
            return sql::Value{std::int64_t{get_be<std::int16_t>(bytes)}};
        case oid::kInt4:
            if (bytes.size() != 4) return size_error(type, bytes.size());
            return sql::Value{std::int64_t{get_be<std::int32_t>(bytes)}};
        case oid::kOid:
            if (bytes.size() != 4) return size_error(type, bytes.size());
            // Read as unsigned, so an oid above 2147483647 does not turn negative.
            return sql::Value{std::int64_t{get_be<std::uint32_t>(bytes)}};
        case oid::kInt8:
            if (bytes.size() != 8) return size_error(type, bytes.size());
            return sql::Value{get_be<std::int64_t>(bytes)};
        case oid::kFloat4:
            if (bytes.size() != 4) return size_error(type, bytes.size());
            return sql::Value{static_cast<double>(std::bit_cast<float>(get_be<std::uint32_t>(bytes)))};
        case oid::kFloat8:
            if (bytes.size() != 8) return size_error(type, bytes.size());
            return sql::Value{std::bit_cast<double>(get_be<std::uint64_t>(bytes))};
        case oid::kText:
        case oid::kVarchar:
        case oid::kBpchar:
        case oid::kName:
            return sql::Value{std::string(bytes)};
        case oid::kBytea:
            return sql::Value{sql::Blob(bytes.begin(), bytes.end())};
        case oid::kNumeric:
            return decode_numeric(bytes);
        case oid::kVoid:
            return sql::Value{sql::Null{}};
        default:
            return fail(QueueError::Storage{fmt::format("unsupported result column type oid {}", type)});
    }
}

}  // namespace kestro::postgres
