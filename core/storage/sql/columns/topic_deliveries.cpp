/*
 * Turns a two-column row, message id first and count second, into a `MessageAckCount`, or returns
 * the reader's error.
 */
#include "core/storage/sql/columns/topic_deliveries.hpp"

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<MessageAckCount> read_message_ack_count(const Row& row) {
    RowReader r(row, 2);
    MessageAckCount out;
    out.message_id = r.text();
    out.count = r.i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
