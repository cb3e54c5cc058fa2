#pragma once
// What tells a registering process apart from any other that shows the same host name and pid: its pid
// namespace (with the boot it belongs to) and its start. Two containers that share a host name each run
// their worker as pid 1; a dead worker's pid is soon another process's. A pid tells whether its holder
// runs only to a process of the same pid namespace, and only together with the holder's start.
#include <cstdint>
#include <optional>
#include <string>

namespace kestro::py {

struct ProcessMark {
    std::string boot_id;        // /proc/sys/kernel/random/boot_id: namespace numbers are per boot
    std::uint64_t pid_ns = 0;   // inode of /proc/self/ns/pid
    std::uint64_t start = 0;    // start of the process, in clock ticks after boot (/proc/PID/stat)

    bool same_pid_namespace(const ProcessMark& other) const {
        return boot_id == other.boot_id && pid_ns == other.pid_ns;
    }
};

// This process's mark; none where /proc is not this pid namespace's (its pids would be another's).
std::optional<ProcessMark> own_process_mark();

// `version` with `mark` after a '+' (semver build metadata, which version comparisons ignore).
std::string version_with_mark(const std::string& version, const ProcessMark& mark);

// The mark a version written by version_with_mark carries; none for any other text.
std::optional<ProcessMark> mark_of_version(const std::optional<std::string>& version);

// Whether process `pid` of this pid namespace is the process whose start is `start`.
enum class PidHolds { Gone, Same, Untold };
PidHolds pid_holds(std::int32_t pid, std::uint64_t start);

// How a pid namespace is named in messages: "pid:[4026531836]", as /proc/PID/ns/pid reads.
std::string pid_namespace_name(const ProcessMark& mark);

}  // namespace kestro::py
