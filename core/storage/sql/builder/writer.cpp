/*
 * Implements the writer's quoting and placeholders, and the constructors that pair each bound
 * value with its type. Identifiers are quoted into the text, while values go to the bind list and
 * leave only a placeholder behind.
 */
#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

std::string quote_ident(Dialect dialect, std::string_view name) {
    const char q = dialect == Dialect::Postgres ? '"' : '`';
    std::string out;
    out.reserve(name.size() + 2);
    out.push_back(q);
    for (char c : name) {
        // Doubling keeps a quote inside the name from ending the identifier: on PostgreSQL `a"b`
        // becomes `"a""b"`. The reserved size covers only the two outer quotes, so such names may
        // grow the string further.
        if (c == q) out.push_back(q);
        out.push_back(c);
    }
    out.push_back(q);
    return out;
}

Writer& Writer::ident(std::string_view name) {
    text_.append(quote_ident(dialect_, name));
    return *this;
}

Writer& Writer::column(const Column& c) {
    ident(c.table);
    text_.push_back('.');
    return ident(c.name);
}

Writer& Writer::columns(std::span<const Column> list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) text_.append(", ");
        column(list[i]);
    }
    return *this;
}

Writer& Writer::param(Bind bind) {
    // The bind is stored before its number is written, so the list size is already the 1-based
    // position: the first bind gives `$1`. SQLite's `?` carries no number and relies on order
    // alone.
    binds_.push_back(std::move(bind));
    if (dialect_ == Dialect::Postgres) {
        text_.push_back('$');
        text_.append(std::to_string(binds_.size()));
    } else {
        text_.push_back('?');
    }
    return *this;
}

Bind text(std::string v) { return Bind{BindType::Text, std::move(v)}; }
Bind blob(Blob v) { return Bind{BindType::Blob, BlobBind(std::move(v))}; }
Bind lent_blob(std::span<const std::uint8_t> v) { return Bind{BindType::Blob, BlobBind::lent(v)}; }
Bind int4(std::int32_t v) { return Bind{BindType::Int4, v}; }
Bind int8(std::int64_t v) { return Bind{BindType::Int8, v}; }
Bind float8(double v) { return Bind{BindType::Float8, v}; }
Bind boolean(bool v) { return Bind{BindType::Bool, v}; }

Bind text_or_null(const std::optional<std::string>& v) {
    // An absent value still carries its type, so the bind stays typed when it is NULL.
    return v ? text(*v) : Bind{BindType::Text, std::nullopt};
}
Bind blob_or_null(const std::optional<Blob>& v) { return v ? blob(*v) : Bind{BindType::Blob, std::nullopt}; }
Bind int4_or_null(std::optional<std::int32_t> v) { return v ? int4(*v) : Bind{BindType::Int4, std::nullopt}; }
Bind int8_or_null(std::optional<std::int64_t> v) { return v ? int8(*v) : Bind{BindType::Int8, std::nullopt}; }
Bind float8_or_null(std::optional<double> v) { return v ? float8(*v) : Bind{BindType::Float8, std::nullopt}; }

}  // namespace kestro::sql
