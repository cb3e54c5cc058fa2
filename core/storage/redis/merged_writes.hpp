#pragma once
// The writes of several entries (each a list of commands, all sent in one transaction) merged into
// fewer commands: the server pays a fixed cost per command well above that of each member it adds.
#include <cstddef>
#include <vector>

#include "core/storage/redis/redis_connection.hpp"

namespace kestro::redis {

struct MergedWrites {
    std::vector<Argv> commands;
    // For each command, the entries (by position) whose writes it carries: an error reply to it fails
    // each of them.
    std::vector<std::vector<std::size_t>> entries;
};

// DELs become one DEL, plain SETs one MSET, and SADD, SREM, ZADD (score and member, no options) and
// ZREM of one key one command each, in the order each first appears. Merging reorders writes of
// different entries, which is sound only while no member of a key is written twice and no key is
// deleted or set twice or also written by member; when that does not hold, or a command is of
// another kind, the commands are returned as they are, one entry after the other.
MergedWrites merge_writes(const std::vector<std::vector<Argv>>& per_entry);

}  // namespace kestro::redis
