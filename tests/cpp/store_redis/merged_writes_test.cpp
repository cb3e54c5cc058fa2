// Merging the writes of several entries into fewer commands, and leaving them as they are where the
// merge would reorder writes that do not commute.
#include <gtest/gtest.h>

#include "core/storage/redis/merged_writes.hpp"

namespace kestro::redis {
namespace {

// Feeds entries, each a list of Redis commands, to merge_writes and compares both halves of the
// result: the commands to send and, at the same index, the entries each one carries. One test
// covers writes that can be combined, the other writes whose order matters.
TEST(MergedWrites, MergesByCommandAndKeyAndKnowsWhichEntriesEachCarries) {
    const std::vector<std::vector<Argv>> entries{
        {{"DEL", "job:a", "claim:a"}, {"SREM", "running", "a"}, {"SADD", "done:q1", "a"}, {"SET", "arch:a", "A"},
         {"ZADD", "all", "5", "a"}},
        {{"DEL", "job:b", "claim:b"}, {"SREM", "running", "b"}, {"SADD", "done:q2", "b"}, {"SET", "arch:b", "B"},
         {"ZADD", "all", "6", "b"}},
    };
    const MergedWrites m = merge_writes(entries);
    // Merged commands stand where their first part appeared, so the second entry's SADD, on a key
    // not seen before, comes last. DEL and SET combine across keys, SET becoming MSET; SREM, SADD
    // and ZADD combine only on the same key, ZADD keeping each score before its member.
    const std::vector<Argv> expected{{"DEL", "job:a", "claim:a", "job:b", "claim:b"},
                                     {"SREM", "running", "a", "b"},
                                     {"SADD", "done:q1", "a"},
                                     {"MSET", "arch:a", "A", "arch:b", "B"},
                                     {"ZADD", "all", "5", "a", "6", "b"},
                                     {"SADD", "done:q2", "b"}};
    EXPECT_EQ(m.commands, expected);
    // Entry indexes by command: {0, 1} for a merged one, {0} and {1} for the two SADDs.
    const std::vector<std::vector<std::size_t>> carried{{0, 1}, {0, 1}, {0}, {0, 1}, {0, 1}, {1}};
    EXPECT_EQ(m.entries, carried);
}

TEST(MergedWrites, WritesThatDoNotCommuteStayAsTheyAre) {
    struct Case {
        const char* what;
        std::vector<std::vector<Argv>> entries;
    };
    // Order decides the outcome in the first three: SADD then SREM leaves x out, the reverse
    // leaves it in. In the last, MSET has no place for the PX expiry, and the plain SET beside it
    // must stay a SET too.
    const std::vector<Case> cases{
        {"one member written by two entries", {{{"SADD", "s", "x"}}, {{"SREM", "s", "x"}}}},
        {"a key deleted and set", {{{"DEL", "k"}}, {{"SET", "k", "v"}}}},
        {"a key deleted and written by member", {{{"SADD", "k", "x"}}, {{"DEL", "k"}}}},
        {"a command of another kind", {{{"SET", "k", "v", "PX", "10"}}, {{"SET", "j", "v"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MergedWrites m = merge_writes(c.entries);
        std::vector<Argv> flat;
        std::vector<std::vector<std::size_t>> carried;
        // The unmerged form: commands in entry order, each carrying just its own entry.
        for (std::size_t e = 0; e < c.entries.size(); ++e)
            for (const auto& cmd : c.entries[e]) {
                flat.push_back(cmd);
                carried.push_back({e});
            }
        EXPECT_EQ(m.commands, flat);
        EXPECT_EQ(m.entries, carried);
    }
}

}  // namespace
}  // namespace kestro::redis
