/*
 * Provides the bulk reads, guarded writes and sorted-set purges that the Redis stores build on,
 * working over a Connection the caller passes in and keeping no state between calls. The bulk
 * reads split their keys into chunks of 500 and return one slot per key in input order, empty
 * where the document is missing, so results can be paired with keys by index. The purge depends on
 * that pairing to match documents to ids. A failed command or unexpected reply ends the call with
 * an error, and writes already carried out stay in place.
 */
#include "core/storage/redis/aux_support.hpp"

#include "core/storage/redis/redis_scripts.hpp"
#include "core/storage/redis/store_support.hpp"

namespace kestro::redis {

Result<bool> guarded_write(Connection& c, const std::string& guard, const std::optional<std::string>& read,
                           const std::vector<Argv>& writes) {
    Argv keys{guard};
    // The flag keeps an absent guard apart from one that holds an empty string, since both send ""
    // as the second argument.
    Argv args{read ? "1" : "0", read.value_or("")};
    append_writes(writes, keys, args);
    auto r = c.run(script("guarded_write"), keys, args);
    if (!r) return fail(std::move(r).error());
    auto n = reply_integer(*r);
    if (!n) return fail(std::move(n).error());
    // Any integer other than 1 becomes false, which is a normal answer and not an error.
    return *n == 1;
}

Result<std::vector<std::optional<std::string>>> get_many(Connection& c, const std::vector<std::string>& keys) {
    std::vector<std::optional<std::string>> out;
    constexpr std::size_t kChunk = 500;
    // 1200 keys make three commands of 500, 500 and 200. Each chunk is read at its own moment, so
    // the whole result is not one snapshot. With no keys the loop never runs, which matters
    // because MGET without a key is an error.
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
    // Each document's first bytes, in one pipeline of plain reads: most documents are shorter than that
    // and come whole (their payload is small), at about the server's cost of an MGET. Only the documents
    // that run on past it go through the script, which leaves their payloads out. The length is the
    // script's own JOB_HEAD.
    constexpr std::size_t kHead = 2048;
    constexpr std::size_t kChunk = 500;
    std::vector<std::optional<std::string>> out;
    out.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); i += kChunk) {
        const std::size_t end = std::min(keys.size(), i + kChunk);
        std::vector<Argv> heads;
        heads.reserve(end - i);
        // GETRANGE includes its end offset, so 0 to 2047 reads 2048 bytes.
        for (std::size_t j = i; j < end; ++j) heads.push_back({"GETRANGE", keys[j], "0", std::to_string(kHead - 1)});
        auto replies = c.pipeline(heads);
        if (!replies) return fail(std::move(replies).error());
        // Replies are matched to keys by position alone, so a different count cannot be used.
        if (replies->size() != heads.size()) return fail(QueueError::Redis{"GETRANGE: unexpected reply"});
        Argv longer;
        std::vector<std::size_t> longer_at;
        for (std::size_t k = 0; k < replies->size(); ++k) {
            auto head = reply_optional_string(std::move((*replies)[k]));
            if (!head) return fail(std::move(head).error());
            // A document is never empty: an empty range is a document that is gone.
            if (!*head || (*head)->empty()) {
                out.emplace_back();
            } else if ((*head)->size() < kHead) {
                // Fewer than 2048 bytes proves that the document ended within the range. Exactly
                // 2048 may be a cut-off document, so that case goes to the script even if nothing
                // follows.
                out.push_back(std::move(*head));
            } else {
                longer.push_back(keys[i + k]);
                // Remembers the slot in `out`, counted over all chunks, and holds it open with an
                // empty entry. For a short, a long and a short document, `out` has three slots and
                // `longer_at` is {1}, so the script's reply lands between its neighbours.
                longer_at.push_back(out.size());
                out.emplace_back();
            }
        }
        if (longer.empty()) continue;
        auto r = c.run(script("jobs_without_payload"), longer, {});
        if (!r) return fail(std::move(r).error());
        if (!r->is_array() || r->elements.size() != longer.size())
            return fail(QueueError::Redis{"jobs_without_payload: unexpected reply"});
        for (std::size_t k = 0; k < longer.size(); ++k) {
            auto v = reply_optional_string(std::move(r->elements[k]));
            if (!v) return fail(std::move(v).error());
            out[longer_at[k]] = std::move(*v);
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
        // The offset stays 0 because each round removes the members it read, which brings the next
        // ones to the front. Moving the offset forward would skip members.
        auto r = c.command({"ZRANGEBYSCORE", all, "-inf", score_text(cutoff), "LIMIT", "0", std::to_string(kBatch)});
        if (!r) return fail(std::move(r).error());
        auto ids = reply_strings(*r);
        if (!ids) return fail(std::move(ids).error());
        if (ids->empty()) return total;
        std::vector<std::string> keys;
        for (const auto& id : *ids) keys.push_back(doc_key(id));
        // The documents must be read before they are deleted, since the name of the secondary
        // index comes out of their content.
        auto docs = get_many(c, keys);
        if (!docs) return fail(std::move(docs).error());
        std::vector<Argv> cmds;
        for (std::size_t i = 0; i < ids->size(); ++i) {
            if ((*docs)[i])
                if (auto index = secondary(*(*docs)[i])) cmds.push_back({"ZREM", *index, (*ids)[i]});
            cmds.push_back({"DEL", keys[i]});
            // The member leaves `all` last. If the commands stop partway, an id still in the set
            // is found by the next purge, and repeating DEL or ZREM on something already gone does
            // no harm.
            cmds.push_back({"ZREM", all, (*ids)[i]});
        }
        auto sent = c.pipeline(cmds);
        if (!sent) return fail(std::move(sent).error());
        total += ids->size();
        // A short page was the last one: 1100 members take pages of 500, 500 and 100. Exactly 1000
        // take a third query, which comes back empty and ends the loop above.
        if (ids->size() < kBatch) return total;
    }
}

// Uses the same score range as purge_scored, so a change to one range must be made in the other.
Result<std::int64_t> count_scored(Connection& c, const std::string& all, std::int64_t cutoff) {
    auto r = c.command({"ZCOUNT", all, "-inf", score_text(cutoff)});
    if (!r) return fail(std::move(r).error());
    return reply_integer(*r);
}

// With ':' as separator, "eu:mail" gives a Config error, while "mail" and an empty name pass.
Status refuse_separator(std::string_view what, std::string_view name, char separator) {
    if (name.find(separator) == std::string_view::npos) return {};
    return fail(QueueError::Config{fmt::format("{} name must not contain '{}': {}", what, separator, name)});
}

}  // namespace kestro::redis
