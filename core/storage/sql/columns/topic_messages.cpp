/*
 * Builds a `TopicMessageRow` from a row selected with the header's column list.
 */
#include "core/storage/sql/columns/topic_messages.hpp"

#include <iterator>

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<TopicMessageRow> read_topic_message_row(const Row& row) {
    RowReader r(row, std::size(topic_messages_row_columns_sql));
    TopicMessageRow out;
    out.id = r.text();
    out.topic = r.text();
    out.payload = r.blob();
    // metadata and notes are both optional text, so swapping these two reads would compile and
    // silently mix the fields.
    out.metadata = r.opt_text();
    out.notes = r.opt_text();
    out.created_at = r.i64();
    out.expires_at = r.opt_i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
