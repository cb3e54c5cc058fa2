/*
 * Reads a declared topic from the four columns of the header's list, in list order; retention_ms
 * is the one optional field.
 */
#include "core/storage/sql/columns/topics.hpp"

#include <iterator>

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<TopicRow> read_topic_row(const Row& row) {
    RowReader r(row, std::size(topics_row_columns_sql));
    TopicRow out;
    out.name = r.text();
    out.mode = r.text();
    out.retention_ms = r.opt_i64();
    out.created_at = r.i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
