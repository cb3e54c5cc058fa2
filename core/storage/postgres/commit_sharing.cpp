#include "core/storage/postgres/commit_sharing.hpp"

#include <utility>

#include "core/util/log.hpp"

namespace kestro::postgres {

namespace {

// How many times an open transaction takes in the writes that queued while it ran: a bound, so that a
// steady stream of them cannot hold its commit back.
constexpr int kIntakeRounds = 2;

const sql::Statement& savepoint() {
    static const sql::Statement statement{"SAVEPOINT kestro_shared", {}, false};
    return statement;
}

void roll_back(PgConnection& c) {
    if (!c.in_transaction() || c.is_broken()) return;
    if (Status rolled = c.rollback(); !rolled)
        LOG_WARN(log::kStorage, "rollback of a shared write failed: {}", rolled.error().message());
}

// The open transaction is lost: every body in it fails with `error`.
void lose(PgConnection& c, std::vector<CommitSharing::Turn*>& in_tx, const QueueError& error) {
    for (auto* turn : in_tx) turn->fail(error);
    in_tx.clear();
    roll_back(c);
}

// The writes of the newest body in the transaction failed with `error`: that body's work is undone, back
// to its savepoint, or the whole transaction when it is the first. False when the transaction is gone.
bool undo_newest(PgConnection& c, std::vector<CommitSharing::Turn*>& in_tx, const QueueError& error) {
    in_tx.back()->fail(error);
    in_tx.pop_back();
    c.discard_unsent();
    if (in_tx.empty()) {
        roll_back(c);
        return false;
    }
    if (Status undone = c.execute_raw("ROLLBACK TO SAVEPOINT kestro_shared"); !undone) {
        lose(c, in_tx, undone.error());
        return false;
    }
    return true;
}

struct SavedRun {
    bool ran = false;   // the turn ran (and is answered, kept or failed)
    bool open = true;   // the transaction goes on
};

// Runs `turn` under a savepoint inside the open transaction, after the writes still unsent of the body
// before it.
SavedRun run_saved(PgConnection& c, CommitSharing::Turn& turn, std::vector<CommitSharing::Turn*>& in_tx) {
    if (Status sent = c.flush(); !sent && !undo_newest(c, in_tx, sent.error())) return {false, false};
    const auto mark = c.sends();
    if (Status saved = c.defer(savepoint()); !saved) {
        lose(c, in_tx, saved.error());
        return {false, false};
    }
    if (turn.run(c)) {
        in_tx.push_back(&turn);
        return {true, true};
    }
    // Its caller has the error; what it sent is undone.
    c.discard_unsent();
    if (c.sends() == mark) return {true, true};
    if (Status undone = c.execute_raw("ROLLBACK TO SAVEPOINT kestro_shared"); !undone) {
        lose(c, in_tx, undone.error());
        return {true, false};
    }
    return {true, true};
}

}  // namespace

void CommitSharing::write(Turn& turn, const Checkout& checkout) {
    std::vector<Turn*> group;
    {
        std::unique_lock lock(mutex_);
        if (busy_ && leader_ == std::this_thread::get_id()) {
            turn.fail(QueueError::Storage{"cannot start a transaction within a transaction"});
            return;
        }
        waiting_.push_back(&turn);
        changed_.wait(lock, [&] { return turn.done || (!busy_ && waiting_.front() == &turn); });
        if (turn.done) return;
        busy_ = true;
        leader_ = std::this_thread::get_id();
        group.assign(waiting_.begin(), waiting_.end());
        waiting_.clear();
    }
    struct Handover {
        CommitSharing& sharing;
        ~Handover() {
            {
                std::lock_guard lock(sharing.mutex_);
                sharing.busy_ = false;
                sharing.leader_ = {};
            }
            sharing.changed_.notify_all();
        }
    } handover{*this};
    lead(std::move(group), checkout);
}

std::vector<CommitSharing::Turn*> CommitSharing::take_waiting() {
    std::lock_guard lock(mutex_);
    std::vector<Turn*> more(waiting_.begin(), waiting_.end());
    waiting_.clear();
    return more;
}

void CommitSharing::lead(std::vector<Turn*> group, const Checkout& checkout) {
    // Every turn of the group is answered, whatever happens below.
    struct Answer {
        CommitSharing& sharing;
        std::vector<Turn*>& group;
        ~Answer() {
            std::lock_guard lock(sharing.mutex_);
            for (auto* turn : group) turn->done = true;
        }
    } answer{*this, group};
    std::size_t at = 0;
    while (at < group.size()) {
        auto lease = checkout();
        if (!lease) {
            for (; at < group.size(); ++at) group[at]->fail(lease.error());
            return;
        }
        PgConnection& c = **lease;
        Turn& first = *group[at++];
        if (Status begun = c.begin(); !begun) {
            first.fail(std::move(begun).error());
            continue;
        }
        if (!first.run(c)) {
            roll_back(c);
            continue;  // the rest get a transaction of their own
        }
        std::vector<Turn*> in_tx{&first};
        bool open = true;
        for (int round = 0; open; ++round) {
            while (open && at < group.size()) {
                const SavedRun r = run_saved(c, *group[at], in_tx);
                if (r.ran) ++at;
                open = r.open;
            }
            if (!open || round == kIntakeRounds) break;
            auto more = take_waiting();
            if (more.empty()) break;
            group.insert(group.end(), more.begin(), more.end());
        }
        if (!open) continue;
        // Shared, the last body's writes go before the COMMIT, so that their failure is only theirs.
        if (in_tx.size() > 1) {
            if (Status sent = c.flush(); !sent && !undo_newest(c, in_tx, sent.error())) continue;
        }
        if (Status committed = c.commit(); !committed) lose(c, in_tx, committed.error());
    }
}

}  // namespace kestro::postgres
