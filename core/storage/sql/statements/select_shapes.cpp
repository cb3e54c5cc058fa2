/*
 * Builds the common select shapes through the statement renderer and decodes the one-column rows
 * such selects return. The cell readers all go through one template, which turns a failed read
 * into an error result, so callers never see a half-read value.
 */
#include "core/storage/sql/statements/select_shapes.hpp"

#include "core/storage/sql/builder/row_reader.hpp"

namespace kestro::sql {

// The table comes from the id column itself, so the two cannot disagree. There is no ORDER BY:
// which matching ids fill a batch is unspecified.
Statement select_id_batch(Dialect d, const Column& id, Expr where) {
    return render(d, Select{.table = id.table, .items = {col(id)}, .where = std::move(where), .limit = kPurgeBatchSize});
}

Statement select_count(Dialect d, std::string_view table, Expr where) {
    return render(d, Select{.table = table, .items = {count_all()}, .where = std::move(where)});
}

Statement select_one_row(Dialect d, std::string_view table, std::vector<Expr> items, Expr where) {
    return render(d, Select{.table = table, .items = std::move(items), .where = std::move(where), .limit = 1});
}

namespace {
template <class T, class F>
Result<T> read_cell(const Row& row, F&& read) {
    RowReader r(row, 1);
    T v = read(r);
    // The reader keeps its error in its status, so this check has to follow the read; `v` is
    // meaningless until it passes.
    if (auto s = r.status(); !s) return fail(s.error());
    return v;
}
}  // namespace

Result<std::string> read_text_cell(const Row& row) {
    return read_cell<std::string>(row, [](RowReader& r) { return r.text(); });
}
Result<std::int64_t> read_count_cell(const Row& row) {
    return read_cell<std::int64_t>(row, [](RowReader& r) { return r.i64(); });
}
Result<std::optional<std::int64_t>> read_optional_i64_cell(const Row& row) {
    return read_cell<std::optional<std::int64_t>>(row, [](RowReader& r) { return r.opt_i64(); });
}
Result<std::int32_t> read_i32_cell(const Row& row) {
    return read_cell<std::int32_t>(row, [](RowReader& r) { return r.i32(); });
}

}  // namespace kestro::sql
