// Contract floor: the check on open and the min_contract / set_min_contract methods.
#include "python/py_queue/contract_floor.hpp"

#include <fmt/format.h>

#include "core/model/contract_floor.hpp"
#include "python/py_queue/py_queue.hpp"

namespace kestro::py {

// Reads, checks and writes the contract floor, a number kept as text in the store's settings.
// Reading passes a store error on, takes kContractLevel when no value is stored and parses the
// text otherwise; the check on open and min_contract both go through it. The check refuses a floor
// above this build's level, while set_min_contract accepts exactly that level, so a floor written
// here can be opened again by the same build.
Result<std::uint32_t> read_contract_floor(Storage& storage) {
    auto stored = storage.get_setting(std::string(kContractFloorKey));
    if (!stored) return std::unexpected(std::move(stored).error());
    if (!*stored) return kContractLevel;
    return parse_contract_floor(**stored);
}

Status check_contract_floor(bool auto_migrate, Storage& storage) {
    // A Redis store has no schema and answers is_migrated with true, so its floor is always read.
    if (!auto_migrate) {
        // Asked first because a store without its schema has no floor to read yet. A failure to
        // answer is returned as an error and not taken for "not migrated".
        auto migrated = storage.is_migrated();
        if (!migrated) return std::unexpected(std::move(migrated).error());
        if (!*migrated) return {};
    }
    auto floor = read_contract_floor(storage);
    if (!floor) return std::unexpected(std::move(floor).error());
    // The comparison is strict: at build level 2, a stored floor of 2 or 1 passes and 3 is
    // refused. The error carries both numbers, the floor first.
    if (*floor > kContractLevel) return std::unexpected(QueueError(QueueError::ContractTooNew{*floor, kContractLevel}));
    return {};
}

namespace {

const ParameterList kSetMinContract{"PyQueue", "set_min_contract", {"level"}, 1};

MethodBlock<PyQueue> contract_floor_methods([](PyClass<PyQueue>& cls) {
    def_noargs(cls, "min_contract",
               "min_contract($self)\n--\n\nThe lowest contract level a process may speak and still open this store.",
               [](PyQueue& q) { return unwrap(without_gil([&] { return read_contract_floor(q.storage); })); });
    def_method(cls, kSetMinContract,
               "set_min_contract($self, level)\n--\n\nRaise or confirm the store's contract floor. Only the level "
               "this build speaks may be written.",
               [](PyQueue& q, const Frame& f) {
                   // The two tests that follow leave kContractLevel as the single value that
                   // reaches the store.
                   auto level = f.get<std::uint32_t>(0);
                   // Every failure of this method is a ValueError, the store's included.
                   if (level > kContractLevel)
                       raise_value_error(QueueError(QueueError::Config{fmt::format(
                                                        "cannot require contract {}: this build speaks contract {}, "
                                                        "so the write would lock it out of its own storage",
                                                        level, kContractLevel)})
                                             .message());
                   if (level < kContractLevel)
                       raise_value_error(
                           QueueError(QueueError::Config{fmt::format(
                                          "cannot require contract {}: {} is the oldest level any build speaks, so a "
                                          "lower floor admits nothing extra and only obscures the dial",
                                          level, kContractLevel)})
                               .message());
                   // Stored as decimal text under the key that read_contract_floor reads. The
                   // result is kept and examined after the lambda, since raising needs the GIL
                   // back.
                   auto written = without_gil(
                       [&] { return q.storage.set_setting(std::string(kContractFloorKey), std::to_string(level)); });
                   if (!written) raise_value_error(written.error().message());
               });
});

}  // namespace
}  // namespace kestro::py
