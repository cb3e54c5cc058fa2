/*
 * Keeps the select list of failed attempts beside the reader that decodes it by position, so the
 * five reads must follow kRow; the error check comes once, after the last cell.
 */
#include "core/storage/sql/columns/job_errors.hpp"

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

namespace {
using namespace job_errors;
constexpr Column kRow[] = {id, job_id, attempt, error, failed_at};
}  // namespace

std::span<const Column> job_errors_row_columns_sql() { return kRow; }

Result<JobError> read_job_error(const Row& row) {
    RowReader r(row, std::size(kRow));
    JobError e;
    e.id = r.text();
    e.job_id = r.text();
    e.attempt = r.i32();
    e.error = r.text();
    e.failed_at = r.i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return e;
}

}  // namespace kestro::sql
