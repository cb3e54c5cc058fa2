#pragma once
// The jobs of a listing that reads both sides: the live jobs, then the archive.
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/model/job.hpp"

namespace kestro {

// `live` then `archived`, each job once. The two are read one after the other, so a job that ended
// in between is on both sides; the archive, read second, holds its later state, and is kept.
inline std::vector<Job> live_and_archived(std::vector<Job> live, std::vector<Job> archived) {
    if (!archived.empty()) {
        std::unordered_set<std::string_view> ended;
        ended.reserve(archived.size());
        for (const auto& job : archived) ended.insert(job.id);
        std::erase_if(live, [&](const Job& job) { return ended.contains(job.id); });
    }
    live.reserve(live.size() + archived.size());
    for (auto& job : archived) live.push_back(std::move(job));
    return live;
}

}  // namespace kestro
