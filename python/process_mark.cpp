#include "python/process_mark.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestro::py {
namespace {

constexpr std::string_view kTag = "pidns";

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t out = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return out;
}

struct Stat {
    char state = 0;
    std::uint64_t start = 0;
};

// State and start (fields 3 and 22) of /proc/PID/stat; none when it cannot be read.
std::optional<Stat> stat_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The name (field 2) may hold spaces and parentheses: the fields after it follow its last ')'.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= text.size()) return std::nullopt;
    std::vector<std::string_view> fields;  // from field 3 on
    std::string_view rest(text);
    rest.remove_prefix(name_end + 2);
    while (!rest.empty()) {
        const auto space = rest.find(' ');
        fields.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    auto start = number(fields[19]);
    if (!start) return std::nullopt;
    return Stat{fields[0][0], *start};
}

}  // namespace

std::optional<ProcessMark> own_process_mark() {
    const std::string pid = std::to_string(::getpid());
    // /proc mounted for an enclosing pid namespace numbers processes as that namespace does.
    char self[32] = {};
    const ssize_t n = ::readlink("/proc/self", self, sizeof self - 1);
    if (n <= 0 || std::string_view(self, static_cast<std::size_t>(n)) != pid) return std::nullopt;
    struct stat ns {};
    if (::stat("/proc/self/ns/pid", &ns) != 0) return std::nullopt;
    std::ifstream boot("/proc/sys/kernel/random/boot_id");
    std::string boot_id;
    if (!std::getline(boot, boot_id) || boot_id.empty() || boot_id.find_first_of(".+ ") != std::string::npos)
        return std::nullopt;
    auto me = stat_of(pid);
    if (!me) return std::nullopt;
    return ProcessMark{std::move(boot_id), static_cast<std::uint64_t>(ns.st_ino), me->start};
}

std::string version_with_mark(const std::string& version, const ProcessMark& mark) {
    return fmt::format("{}+{}.{}.boot.{}.start.{}", version, kTag, mark.pid_ns, mark.boot_id, mark.start);
}

std::optional<ProcessMark> mark_of_version(const std::optional<std::string>& version) {
    if (!version) return std::nullopt;
    const auto plus = version->find('+');
    if (plus == std::string::npos) return std::nullopt;
    std::vector<std::string_view> parts;
    std::string_view rest = std::string_view(*version).substr(plus + 1);
    for (;;) {
        const auto dot = rest.find('.');
        parts.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (parts.size() != 6 || parts[0] != kTag || parts[2] != "boot" || parts[4] != "start" || parts[3].empty())
        return std::nullopt;
    auto ns = number(parts[1]);
    auto start = number(parts[5]);
    if (!ns || !start) return std::nullopt;
    return ProcessMark{std::string(parts[3]), *ns, *start};
}

PidHolds pid_holds(std::int32_t pid, std::uint64_t start) {
    if (pid <= 0) return PidHolds::Untold;  // never 0 or -1: kill() would ask about process groups
    const auto stat = stat_of(std::to_string(pid));
    if (!stat) {
        // Hidden from this reader (a /proc mounted with hidepid) is not gone.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return PidHolds::Gone;
        return PidHolds::Untold;
    }
    // A zombie runs nothing any more, though it keeps its pid until its parent reaps it.
    if (stat->state == 'Z' || stat->state == 'X') return PidHolds::Gone;
    return stat->start == start ? PidHolds::Same : PidHolds::Gone;
}

std::string pid_namespace_name(const ProcessMark& mark) { return fmt::format("pid:[{}]", mark.pid_ns); }

}  // namespace kestro::py
