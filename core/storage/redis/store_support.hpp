#pragma once
// Small helpers shared by the Redis store's operation groups.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/model/job_status.hpp"
#include "core/model/queue_error.hpp"
#include "core/storage/redis/redis_connection.hpp"

namespace kestro::redis {

// Reads of a job document, a decision, then a write that applies only while the document is unchanged:
// a write refused as "changed" is decided again from a fresh read, at most this many times.
inline constexpr int kCasAttempts = 16;

inline QueueError cas_gave_up(std::string_view operation, std::string_view id) {
    return QueueError::Redis{
        fmt::format("{}: job {} kept changing; gave up after {} attempts", operation, id, kCasAttempts)};
}

inline std::string status_code_text(JobStatus s) { return std::to_string(static_cast<int>(s)); }

inline bool is_finished(JobStatus s) { return s != JobStatus::Pending && s != JobStatus::Running; }

// The texts of a command that answers an array of them (SMEMBERS, ZRANGE, HGETALL and the like).
inline Result<std::vector<std::string>> read_members(Connection& c, const Argv& cmd) {
    auto r = c.command(cmd);
    if (!r) return fail(std::move(r).error());
    return reply_strings(*r);
}

// A reply as text for messages: nil, the integer, the text, or the elements in brackets.
inline std::string reply_text(const Reply& r) {
    switch (r.type) {
    case Reply::Type::Nil: return "nil";
    case Reply::Type::Integer: return std::to_string(r.integer);
    case Reply::Type::Array: {
        std::string out = "[";
        for (std::size_t i = 0; i < r.elements.size(); ++i) out += (i ? ", " : "") + reply_text(r.elements[i]);
        return out + "]";
    }
    default: return r.str;
    }
}

// Appends `writes` (each a command whose second element is its one key) to a script's keys and
// arguments in the form lib_writes.lua reads: the count, then per write its command, its argument
// count and its arguments after the key.
inline void append_writes(const std::vector<Argv>& writes, Argv& keys, Argv& args) {
    args.push_back(std::to_string(writes.size()));
    for (const auto& w : writes) {
        keys.push_back(w.at(1));
        args.push_back(w.at(0));
        args.push_back(std::to_string(w.size() - 2));
        args.insert(args.end(), w.begin() + 2, w.end());
    }
}

// A decimal integer with an optional leading sign, digits only, within T's range.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace kestro::redis
