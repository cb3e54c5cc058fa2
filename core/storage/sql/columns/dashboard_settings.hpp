/*
 * Names the settings table's columns, their select list and the reader that takes rows in that
 * order.
 */
#pragma once
// Columns of `dashboard_settings` (persistent key-value settings) and the row reader.
#include "core/storage/sql/builder/writer.hpp"
#include "core/storage/sql/fragments/insert_records.hpp"

namespace kestro::sql {

namespace dashboard_settings {
inline constexpr std::string_view kTable = "dashboard_settings";
inline constexpr Column key{kTable, "key"};
inline constexpr Column value{kTable, "value"};
inline constexpr Column updated_at{kTable, "updated_at"};
}  // namespace dashboard_settings

// `read_setting_row` reads in this order; key and value are both text, so swapping them would go
// unnoticed.
inline constexpr Column dashboard_settings_row_columns_sql[] = {dashboard_settings::key, dashboard_settings::value,
                                                                dashboard_settings::updated_at};

Result<SettingRow> read_setting_row(const Row& row);

}  // namespace kestro::sql
