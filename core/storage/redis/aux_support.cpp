#include "core/storage/redis/aux_support.hpp"

#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/store_support.hpp"

namespace kestro::redis {

Result<bool> guarded_write(Connection& c, const std::string& guard, const std::optional<std::string>& read,
                           const std::vector<Argv>& writes) {
    Argv keys{guard};
    Argv args{read ? "1" : "0", read.value_or("")};
    append_writes(writes, keys, args);
    auto r = c.run(script("guarded_write"), keys, args);
    if (!r) return fail(std::move(r).error());
    auto n = reply_integer(*r);
    if (!n) return fail(std::move(n).error());
    return *n == 1;
}

Result<std::vector<std::optional<std::string>>> get_many(Connection& c, const std::vector<std::string>& keys) {
    std::vector<std::optional<std::string>> out;
    constexpr std::size_t kChunk = 500;
    for (std::size_t i = 0; i < keys.size(); i += kChunk) {
        Argv cmd{"MGET"};
        for (std::size_t j = i; j < std::min(keys.size(), i + kChunk); ++j) cmd.push_back(keys[j]);
        auto r = c.command(cmd);
        if (!r) return fail(std::move(r).error());
        if (!r->is_array()) return fail(QueueError::Redis{"MGET: unexpected reply"});
        for (auto& e : r->elements) {
            auto v = reply_optional_string(std::move(e));
            if (!v) return fail(std::move(v).error());
            out.push_back(std::move(*v));
        }
    }
    return out;
}

Result<std::vector<std::optional<std::string>>> get_jobs_without_payload(Connection& c,
                                                                        const std::vector<std::string>& keys) {
    std::vector<std::optional<std::string>> out;
    constexpr std::size_t kChunk = 500;
    for (std::size_t i = 0; i < keys.size(); i += kChunk) {
        const Argv chunk(keys.begin() + static_cast<std::ptrdiff_t>(i),
                         keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), i + kChunk)));
        auto r = c.run(script("jobs_without_payload"), chunk, {});
        if (!r) return fail(std::move(r).error());
        if (!r->is_array() || r->elements.size() != chunk.size())
            return fail(QueueError::Redis{"jobs_without_payload: unexpected reply"});
        for (auto& e : r->elements) {
            auto v = reply_optional_string(std::move(e));
            if (!v) return fail(std::move(v).error());
            out.push_back(std::move(*v));
        }
    }
    return out;
}

Result<std::uint64_t> purge_scored(Connection& c, const std::string& all, std::int64_t cutoff,
                                   const std::function<std::string(const std::string&)>& doc_key,
                                   const std::function<std::optional<std::string>(std::string_view)>& secondary) {
    constexpr std::size_t kBatch = 500;
    std::uint64_t total = 0;
    for (;;) {
        auto r = c.command({"ZRANGEBYSCORE", all, "-inf", score_text(cutoff), "LIMIT", "0", std::to_string(kBatch)});
        if (!r) return fail(std::move(r).error());
        auto ids = reply_strings(*r);
        if (!ids) return fail(std::move(ids).error());
        if (ids->empty()) return total;
        std::vector<std::string> keys;
        for (const auto& id : *ids) keys.push_back(doc_key(id));
        auto docs = get_many(c, keys);
        if (!docs) return fail(std::move(docs).error());
        std::vector<Argv> cmds;
        for (std::size_t i = 0; i < ids->size(); ++i) {
            if ((*docs)[i])
                if (auto index = secondary(*(*docs)[i])) cmds.push_back({"ZREM", *index, (*ids)[i]});
            cmds.push_back({"DEL", keys[i]});
            cmds.push_back({"ZREM", all, (*ids)[i]});
        }
        auto sent = c.pipeline(cmds);
        if (!sent) return fail(std::move(sent).error());
        total += ids->size();
        if (ids->size() < kBatch) return total;
    }
}

Result<std::int64_t> count_scored(Connection& c, const std::string& all, std::int64_t cutoff) {
    auto r = c.command({"ZCOUNT", all, "-inf", score_text(cutoff)});
    if (!r) return fail(std::move(r).error());
    return reply_integer(*r);
}

Status refuse_separator(std::string_view what, std::string_view name, char separator) {
    if (name.find(separator) == std::string_view::npos) return {};
    return fail(QueueError::Config{fmt::format("{} name must not contain '{}': {}", what, separator, name)});
}

}  // namespace kestro::redis
