#pragma once
// Positional reading of a result row in the fixed column order of its select list, or reading by
// column name where a row's columns may come in any order. The reader keeps the first error and hands
// out defaults after it, so a record reader is a straight list of reads followed by one check of
// `status()`.
#include <optional>
#include <string>
#include <string_view>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/value.hpp"

namespace kestro::sql {

class RowReader {
public:
    // `width` is the length of the select list the row was read with.
    RowReader(const Row& row, std::size_t width);
    // For reading by name: the width is not checked, each read names its column first.
    explicit RowReader(const Row& row) : row_(row) {}

    // The next read takes the column called `name`; a result without it fails the read.
    RowReader& column(std::string_view name);

    std::string text();
    std::optional<std::string> opt_text();
    std::int64_t i64();
    std::optional<std::int64_t> opt_i64();
    std::int32_t i32();
    std::optional<std::int32_t> opt_i32();
    bool boolean();
    std::optional<bool> opt_boolean();
    double f64();
    std::optional<double> opt_f64();
    Blob blob();
    std::optional<Blob> opt_blob();

    // The first error met, or success once every column was read.
    Status status() const;

private:
    const Value* next(bool required);
    void fail_at(std::size_t column, std::string what);

    const Row& row_;
    std::size_t pos_ = 0;
    std::optional<QueueError> error_;
};

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

}  // namespace kestro::sql
