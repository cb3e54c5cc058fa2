/*
 * Folds the commands of several entries into fewer ones, using a map from each command's group to
 * its position in the output. Sets of the keys and members seen so far reveal a clash; a clash or
 * an unknown command drops the partial result and rebuilds the output from the untouched input,
 * one command for one. Commands and entry lists are parallel vectors, so both must grow together.
 */
#include "core/storage/redis/merged_writes.hpp"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kestro::redis {
namespace {

enum class Shape : std::uint8_t { Keys, KeyValue, Members, ScoredMembers, Other };

// Reads cmd.front() unchecked, so a command must hold at least its name. Size counts too: a SET
// with an option has more than 3 arguments and becomes Other, because MSET could not carry the
// option.
Shape shape_of(const Argv& cmd) {
    const std::string& name = cmd.front();
    if (name == "DEL" && cmd.size() >= 2) return Shape::Keys;
    if (name == "SET" && cmd.size() == 3) return Shape::KeyValue;
    if ((name == "SADD" || name == "SREM" || name == "ZREM") && cmd.size() >= 3) return Shape::Members;
    if (name == "ZADD" && cmd.size() == 4) return Shape::ScoredMembers;
    return Shape::Other;
}

MergedWrites unmerged(const std::vector<std::vector<Argv>>& per_entry) {
    MergedWrites out;
    for (std::size_t e = 0; e < per_entry.size(); ++e)
        for (const Argv& cmd : per_entry[e]) {
            out.commands.push_back(cmd);
            out.entries.push_back({e});
        }
    return out;
}

}  // namespace

MergedWrites merge_writes(const std::vector<std::vector<Argv>>& per_entry) {
    MergedWrites out;
    std::unordered_map<std::string, std::size_t> at;  // merged command by "name key" (DEL, MSET: name)
    std::unordered_set<std::string> whole_keys;         // deleted or set
    std::unordered_set<std::string> member_keys;        // written by member
    std::unordered_set<std::string> members;            // "key\0member" written
    for (std::size_t e = 0; e < per_entry.size(); ++e) {
        for (const Argv& cmd : per_entry[e]) {
            const Shape shape = shape_of(cmd);
            if (shape == Shape::Other) return unmerged(per_entry);
            std::string group;
            std::size_t from = 1;  // the first argument appended to a merged command
            switch (shape) {
            case Shape::Keys:
                group = "DEL";
                for (std::size_t i = 1; i < cmd.size(); ++i)
                    if (!whole_keys.insert(cmd[i]).second) return unmerged(per_entry);
                break;
            case Shape::KeyValue:
                group = "MSET";
                if (!whole_keys.insert(cmd[1]).second) return unmerged(per_entry);
                break;
            case Shape::Members:
            case Shape::ScoredMembers:
                group = cmd[0] + " " + cmd[1];
                from = 2;
                member_keys.insert(cmd[1]);
                // Plain members start at 2 and follow one another; a scored one sits at 3, after
                // its score, so ZADD z 5 m checks only m.
                for (std::size_t i = shape == Shape::Members ? 2 : 3; i < cmd.size(); i += shape == Shape::Members ? 1 : 2)
                    if (!members.insert(cmd[1] + '\0' + cmd[i]).second) return unmerged(per_entry);
                break;
            case Shape::Other: return unmerged(per_entry);
            }
            // The position is taken before the push: entry 0's SET a 1 opens MSET at 0, entry 1's
            // SET b 2 finds it there, and the result is MSET a 1 b 2 for entries 0 and 1.
            auto [it, fresh] = at.emplace(group, out.commands.size());
            if (fresh) {
                Argv head{group == "MSET" ? "MSET" : cmd[0]};
                if (from == 2) head.push_back(cmd[1]);
                out.commands.push_back(std::move(head));
                out.entries.emplace_back();
            }
            Argv& merged = out.commands[it->second];
            merged.insert(merged.end(), cmd.begin() + static_cast<std::ptrdiff_t>(from), cmd.end());
            auto& served = out.entries[it->second];
            // Entries are visited in rising order, so comparing with the last one is enough to
            // keep the list free of duplicates.
            if (served.empty() || served.back() != e) served.push_back(e);
        }
    }
    // This check waits for the end because the whole-key write may come before or after the member
    // write.
    for (const auto& k : member_keys)
        if (whole_keys.contains(k)) return unmerged(per_entry);
    return out;
}

}  // namespace kestro::redis
