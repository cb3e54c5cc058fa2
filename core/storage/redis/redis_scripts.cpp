/*
 * Puts together the Lua text that the Redis store sends, out of embedded pieces. script() builds
 * its table on first use: libraries are found by searching a script's text for their calls and go
 * in front of it. The fence and the two step commits are joined by hand from a guard, an optional
 * tail and a body, with the epoch's argument position written in first. The results sit in
 * function-local statics, so the references handed out stay valid while the program runs.
 */
#include "core/storage/redis/redis_scripts.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include "core/util/log.hpp"

namespace kestro::redis {
namespace {

std::string_view raw_text(std::string_view name) {
    for (const auto& s : embedded_scripts())
        if (name == s.name) return s.text;
    LOG_ERROR(log::kStorage, "no embedded Redis script named {}", name);
    std::abort();
}

// Lua scripts cannot include one another: a script that calls a function of a library (lib_*.lua)
// gets the library's text in front of its own, after the libraries that library calls in turn.
struct Library {
    std::string_view name;
    // The parenthesis keeps longer names apart: "read_job(" is not found in "read_jobs(".
    std::vector<std::string_view> entries;  // the calls that need it, each "name("
};

std::string with_library(std::string_view text) {
    // In the order they must come: each may call only those before it.
    static const std::array<Library, 5> kLibraries{{{"lib_job_read",
                                                     {"read_job(", "job_fields(", "job_document_fields(", "job_status(",
                                                      "status_name(", "pending_namespace_part("}},
                                                    {"lib_pending", {"due_band(", "walk_due("}},
                                                    {"lib_claim", {"claim_matches(", "read_refusal(", "take_claim("}},
                                                    {"lib_writes", {"apply_writes("}},
                                                    {"lib_finalize", {"finalize_one("}}}};
    std::string calling(text);
    std::array<bool, kLibraries.size()> wanted{};
    // Backwards, so one pass settles indirect needs: a library found here has its own text
    // searched for calls to the earlier ones.
    for (std::size_t i = kLibraries.size(); i-- > 0;) {
        const auto& entries = kLibraries[i].entries;
        if (std::ranges::none_of(entries, [&](std::string_view e) { return calling.find(e) != std::string::npos; }))
            continue;
        wanted[i] = true;
        calling += raw_text(kLibraries[i].name);
    }
    std::string out;
    // Forwards again: with the first and last wanted, the output is lib_job_read, lib_finalize,
    // then the script.
    for (std::size_t i = 0; i < kLibraries.size(); ++i)
        if (wanted[i]) out += raw_text(kLibraries[i].name);
    return out + std::string(text);
}

}  // namespace

const Script& script(std::string_view name) {
    static const std::map<std::string, Script, std::less<>> all = [] {
        std::map<std::string, Script, std::less<>> m;
        for (const auto& s : embedded_scripts())
            if (!std::string_view(s.name).starts_with("lib_")) m.emplace(s.name, Script(s.name, with_library(s.text)));
        return m;
    }();
    if (auto it = all.find(name); it != all.end()) return it->second;
    (void)raw_text(name);  // logs and aborts
    // Reached for a "lib_" name, which raw_text does find but which is no script to run by itself.
    std::abort();
}

std::string substitute_epoch_argv(std::string_view text, int index) {
    static constexpr std::string_view kToken = "ARGV[EPOCH]";
    const std::string replacement = "ARGV[" + std::to_string(index) + "]";
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (true) {
        const auto hit = text.find(kToken, at);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(at, hit - at));
        out.append(replacement);
        // Continues behind the token in the source text, so inserted text is not searched again.
        at = hit + kToken.size();
    }
    out.append(text.substr(at));
    return out;
}

std::string redis_claim_guard_script(bool with_tail, int epoch_index) {
    // Libraries are chosen from the guard's text alone: one that only the tail or a body calls is
    // not brought in.
    std::string text = substitute_epoch_argv(with_library(raw_text("claim_guard")), epoch_index);
    if (with_tail) text += substitute_epoch_argv(raw_text("claim_tail"), epoch_index);
    return text;
}

const Script& fence_script() {
    // The 7 must match the place where the caller passes the epoch. The body is added after the
    // substitution, so a token in it would stay as it is.
    static const Script s("check_fence", redis_claim_guard_script(false, 7) + std::string(raw_text("fence_body")));
    return s;
}

const Script& run_step_script() {
    static const Script s("commit_run_step", redis_claim_guard_script(true, 15) + std::string(raw_text("step_run_body")));
    return s;
}

const Script& sleep_step_script() {
    static const Script s("commit_sleep_step",
                          redis_claim_guard_script(true, 20) + std::string(raw_text("step_sleep_body")));
    return s;
}

}  // namespace kestro::redis
