#pragma once
// The store's Lua scripts, each kept as a .lua file under scripts/ and embedded at build time.
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/redis/redis_connection.hpp"

namespace kestro::redis {

struct EmbeddedScript {
    const char* name;
    const char* text;
};

// Every scripts/*.lua file by its base name (generated source).
const std::vector<EmbeddedScript>& embedded_scripts();

// The script of that file name; an unknown name is a programming error and aborts.
const Script& script(std::string_view name);

// The template with every "ARGV[EPOCH]" replaced by "ARGV[{index}]".
std::string substitute_epoch_argv(std::string_view text, int index);
// The claim guard, optionally followed by its claim-set tail, with the epoch at ARGV[index].
std::string redis_claim_guard_script(bool with_tail, int epoch_index);

// The composed scripts: the fence (guard, epoch at 7) and the two step commits (guard with tail,
// epoch at 15 and 20), each followed by its own body.
const Script& fence_script();
const Script& run_step_script();
const Script& sleep_step_script();

}  // namespace kestro::redis
