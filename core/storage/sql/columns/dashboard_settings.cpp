/*
 * Reads a settings row by position as key, value and update time, and returns the reader's first
 * error if a read fails.
 */
#include "core/storage/sql/columns/dashboard_settings.hpp"

#include <iterator>

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

Result<SettingRow> read_setting_row(const Row& row) {
    RowReader r(row, std::size(dashboard_settings_row_columns_sql));
    SettingRow out;
    out.key = r.text();
    out.value = r.text();
    out.updated_at = r.i64();
    if (auto s = r.status(); !s) return fail(s.error());
    return out;
}

}  // namespace kestro::sql
