#pragma once
// Appends SQL text and its binds together, so the n-th placeholder and the n-th bind cannot drift.
#include <span>
#include <string>
#include <string_view>

#include "core/storage/sql/value.hpp"

namespace kestro::sql {

// A column of a table. Tables are constant lists of these (see the table files).
struct Column {
    std::string_view table;
    std::string_view name;
};

class Writer {
public:
    explicit Writer(Dialect dialect) : dialect_(dialect) {}

    Dialect dialect() const { return dialect_; }

    // Keywords, operators and punctuation, written as given.
    Writer& raw(std::string_view text) {
        text_.append(text);
        return *this;
    }
    // A table or column name, quoted for the dialect (the quote character doubled inside).
    Writer& ident(std::string_view name);
    // table.column, both quoted: the form of select lists, conditions, orderings and groupings.
    Writer& column(const Column& c);
    // Columns as `column` writes them, separated by commas: a select or RETURNING list.
    Writer& columns(std::span<const Column> list);
    // The quoted column name alone: INSERT column lists and SET lists.
    Writer& bare(const Column& c) { return ident(c.name); }
    // A placeholder ($n or ?) and its bind.
    Writer& param(Bind bind);
    // A statement whose text varies between executions is prepared afresh each time.
    void mark_not_cacheable() { cacheable_ = false; }

    Statement finish() && { return Statement{std::move(text_), std::move(binds_), cacheable_}; }

private:
    Dialect dialect_;
    std::string text_;
    std::vector<Bind> binds_;
    bool cacheable_ = true;
};

// Bind constructors, one per value kind; the nullable forms bind NULL of the same type.
Bind text(std::string v);
Bind blob(Blob v);
// Binds bytes the caller keeps alive and unchanged until the statement has run, without copying them.
Bind lent_blob(std::span<const std::uint8_t> v);
Bind int4(std::int32_t v);
Bind int8(std::int64_t v);
Bind float8(double v);
Bind boolean(bool v);
Bind text_or_null(const std::optional<std::string>& v);
Bind blob_or_null(const std::optional<Blob>& v);
Bind int4_or_null(std::optional<std::int32_t> v);
Bind int8_or_null(std::optional<std::int64_t> v);
Bind float8_or_null(std::optional<double> v);

std::string quote_ident(Dialect dialect, std::string_view name);

}  // namespace kestro::sql
