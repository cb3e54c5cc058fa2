#pragma once
// The tables and indexes of the two SQL job stores, as constant definitions.
#include <span>

#include "core/storage/sql/schema/schema_def.hpp"

namespace kestro::sql::schema {

// The seventeen base tables of "0001_initial", in the order of their CREATE statements, each with
// its base columns only.
std::span<const TableDef> base_tables();
// The tolerant column set of "0001_initial": every column a table of an older database may lack.
std::span<const AddedColumn> base_added_columns();
// The indexes of "0001_initial", in the order of their statements.
std::span<const IndexDef> base_indexes();

extern const TableDef kTopicMessagesTable;
extern const TableDef kTopicsTable;
extern const TableDef kTopicDeliveriesTable;
extern const TableDef kJobStepsTable;

}  // namespace kestro::sql::schema
