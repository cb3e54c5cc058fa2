/*
 * Decodes one result row into typed values, left to right. Each read takes the column at pos_ and
 * moves on by one, while column() jumps to a named one. The first failure is kept in error_, and
 * later reads then return empty or default values, so a caller can read a whole record and check
 * once. status() must be checked before the values are used, since a default looks like real data.
 */
#include "core/storage/sql/builder/row_reader.hpp"

#include <fmt/format.h>

#include <limits>

namespace kestro::sql {

// A width mismatch is recorded at once, so the reads that follow return defaults instead of values
// from shifted columns.
RowReader::RowReader(const Row& row, std::size_t width) : row_(row) {
    if (row.values.size() != width)
        error_ = QueueError::Storage{fmt::format("row has {} columns, expected {}", row.values.size(), width)};
}

// Moves the position only; the next read takes the value, and reads after it continue with the
// columns to its right. If a name occurs twice, the first one wins.
RowReader& RowReader::column(std::string_view name) {
    if (row_.names)
        for (std::size_t i = 0; i < row_.names->size(); ++i)
            if ((*row_.names)[i] == name) {
                pos_ = i;
                return *this;
            }
    if (!error_) error_ = QueueError::Storage{fmt::format("error decoding column {}: not in the result", name)};
    pos_ = row_.values.size();  // the read that follows hands out its default
    return *this;
}

// Keeps the first error, since later ones may merely follow from it.
void RowReader::fail_at(std::size_t column, std::string what) {
    if (!error_) error_ = QueueError::Storage{fmt::format("error decoding column {}: {}", column, what)};
}

// Moves past the column even when it returns nullptr. The null result has three causes: an earlier
// error, a position past the end, or a NULL, which is an error only if required is set.
const Value* RowReader::next(bool required) {
    std::size_t index = pos_++;
    if (error_ || index >= row_.values.size()) {
        if (!error_) fail_at(index, "column index out of range");
        return nullptr;
    }
    const Value& v = row_.values[index];
    if (std::holds_alternative<Null>(v)) {
        if (required) fail_at(index, "unexpected NULL");
        return nullptr;
    }
    return &v;
}

namespace {
// The numbers follow the order of the alternatives in Value and must change together with it.
const char* kind_name(const Value& v) {
    switch (v.index()) {
        case 0: return "NULL";
        case 1: return "integer";
        case 2: return "real";
        case 3: return "text";
        default: return "blob";
    }
}
}  // namespace

std::optional<std::string> RowReader::opt_text() {
    // Taken before next() advances pos_, so that an error names the column that was read. The
    // other readers do the same.
    std::size_t index = pos_;
    const Value* v = next(false);
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v)) {
        // Malformed text is reported as an error and not passed on.
        if (!valid_utf8(*s)) {
            fail_at(index, "invalid utf-8 in text");
            return std::nullopt;
        }
        return *s;
    }
    fail_at(index, fmt::format("expected text, found {}", kind_name(*v)));
    return std::nullopt;
}

std::string RowReader::text() {
    std::size_t index = pos_;
    auto v = opt_text();
    // An empty result without an error can only be a NULL. For a NULL in column 2 this records
    // "unexpected NULL" for column 2 and returns an empty string. The other required reads use the
    // same test.
    if (!v && !error_) fail_at(index, "unexpected NULL");
    return v.value_or(std::string());
}

std::optional<std::int64_t> RowReader::opt_i64() {
    std::size_t index = pos_;
    const Value* v = next(false);
    if (!v) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(v)) return *i;
    fail_at(index, fmt::format("expected integer, found {}", kind_name(*v)));
    return std::nullopt;
}

std::int64_t RowReader::i64() {
    std::size_t index = pos_;
    auto v = opt_i64();
    if (!v && !error_) fail_at(index, "unexpected NULL");
    return v.value_or(0);
}

std::optional<std::int32_t> RowReader::opt_i32() {
    std::size_t index = pos_;
    auto v = opt_i64();
    if (!v) return std::nullopt;
    // Checked before the cast, so 2147483648 is an error and does not wrap to a negative number.
    if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
        fail_at(index, fmt::format("integer {} out of range for a 32-bit column", *v));
        return std::nullopt;
    }
    return static_cast<std::int32_t>(*v);
}

std::int32_t RowReader::i32() {
    std::size_t index = pos_;
    auto v = opt_i32();
    if (!v && !error_) fail_at(index, "unexpected NULL");
    return v.value_or(0);
}

// Booleans arrive as integers, and any value other than 0 counts as true.
std::optional<bool> RowReader::opt_boolean() {
    auto v = opt_i64();
    if (!v) return std::nullopt;
    return *v != 0;
}

bool RowReader::boolean() {
    std::size_t index = pos_;
    auto v = opt_boolean();
    if (!v && !error_) fail_at(index, "unexpected NULL");
    return v.value_or(false);
}

std::optional<double> RowReader::opt_f64() {
    std::size_t index = pos_;
    const Value* v = next(false);
    if (!v) return std::nullopt;
    if (const auto* d = std::get_if<double>(v)) return *d;
    // SQLite hands back a whole-number REAL as INTEGER when it was stored as one.
    if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
    fail_at(index, fmt::format("expected real, found {}", kind_name(*v)));
    return std::nullopt;
}

double RowReader::f64() {
    std::size_t index = pos_;
    auto v = opt_f64();
    if (!v && !error_) fail_at(index, "unexpected NULL");
    return v.value_or(0.0);
}

std::optional<Blob> RowReader::opt_blob() {
    std::size_t index = pos_;
    const Value* v = next(false);
    if (!v) return std::nullopt;
    if (const auto* b = std::get_if<Blob>(v)) return *b;
    // SQLite may hold bytes written as text by older writers; take them as they are.
    if (const auto* s = std::get_if<std::string>(v)) return Blob(s->begin(), s->end());
    fail_at(index, fmt::format("expected blob, found {}", kind_name(*v)));
    return std::nullopt;
}

Blob RowReader::blob() {
    std::size_t index = pos_;
    auto v = opt_blob();
    if (!v && !error_) fail_at(index, "unexpected NULL");
    return std::move(v).value_or(Blob{});  // moved: a payload of megabytes is not copied twice
}

// Returns a copy of the error and leaves the reader as it was, so it can be asked repeatedly.
Status RowReader::status() const {
    if (error_) return fail(*error_);
    return {};
}

// Decodes each sequence to its code point and then checks that the length was the right one for
// it. An empty string is valid.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        // The high bits of the lead byte give the length, and the remaining bits start the code
        // point.
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A continuation byte with no lead, or a byte from 0xF8 up, cannot start a sequence.
            return false;
        }
        // Stops a sequence cut off by the end of the string before the loop reads past it.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For C3 A9 the lead leaves 3, then 3 * 64 + 41
            // = 233, which is U+00E9. For C0 80 the result is 0, which the check below rejects as
            // too small for two bytes.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace kestro::sql
