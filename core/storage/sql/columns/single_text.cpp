/*
 * Reads a row's single text column and checks the reader's status once before handing the value
 * back.
 */
#include "core/storage/sql/columns/single_text.hpp"

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<std::string> read_single_text(const Row& row) {
    RowReader r(row, 1);
    auto v = r.text();
    if (auto s = r.status(); !s) return fail(s.error());
    return v;
}

}  // namespace kestro::sql
