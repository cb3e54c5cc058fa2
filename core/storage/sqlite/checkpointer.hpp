#pragma once
// Checkpoints of a store's write-ahead log on a thread of the store's own.
//
// SQLite checkpoints on the connection whose commit took the log past 1,000 pages, before that commit
// returns, so the store's writer waited for the copy of every logged page into the database and for
// two syncs. Here such a commit only wakes the store's checkpoint thread, which copies the pages on an
// idle connection of the store's pool while the writer goes on (and skips the turn when none is idle).
// A log that still reaches four times that size (the thread cannot keep up, or has stopped) is
// checkpointed by the committing connection, as SQLite would, so the log stays bounded. If the thread's
// checkpoint is still running then, that commit waits for it rather than skipping its own: otherwise a
// thread starved of CPU in the middle of a checkpoint would let the log grow for as long as it is.
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kestro::sqlite {

class Checkpointer {
public:
    // The commits' side: shared by the hook of every connection and the thread, and kept alive by the
    // connections' owner (a pool may outlive the store that started the thread).
    struct Signal {
        std::mutex mutex;
        std::condition_variable wake;
        bool pending = false;
        bool stop = false;
        std::int64_t signalled_at = 0;  // log size in frames when the thread was last woken
        std::mutex checkpointing;       // held by whoever of this store runs a checkpoint
    };

    // Starts the thread, which runs `checkpoint` each time it is woken.
    Checkpointer(std::function<void()> checkpoint, std::shared_ptr<Signal> signal);
    ~Checkpointer();  // stops and joins the thread
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Makes `db`'s commits report to `signal` instead of checkpointing themselves.
    static void watch(sqlite3* db, Signal& signal);

    static constexpr int kWakeEvery = 1000;  // SQLite's own checkpoint threshold, in frames
    static constexpr int kCheckpointHere = 4 * kWakeEvery;

private:
    std::shared_ptr<Signal> signal_;
    std::thread thread_;
};

}  // namespace kestro::sqlite
