#pragma once
// Columns of `topics` (declared log topics), its row list and reader.
#include <optional>
#include <string>

#include "core/model/queue_error.hpp"
#include "core/storage/sql/builder/writer.hpp"

namespace kestro::sql {

namespace topics {
inline constexpr std::string_view kTable = "topics";
inline constexpr Column name{kTable, "name"};
inline constexpr Column mode{kTable, "mode"};
inline constexpr Column retention_ms{kTable, "retention_ms"};
inline constexpr Column created_at{kTable, "created_at"};
}  // namespace topics

inline constexpr Column topics_row_columns_sql[] = {topics::name, topics::mode, topics::retention_ms, topics::created_at};

// One declared topic; also the insert row of a declaration.
struct TopicRow {
    std::string name;
    std::string mode;
    std::optional<std::int64_t> retention_ms;
    std::int64_t created_at = 0;

    bool operator==(const TopicRow&) const = default;
};

Result<TopicRow> read_topic_row(const Row& row);

}  // namespace kestro::sql
