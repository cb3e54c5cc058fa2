#include "core/storage/sqlite/checkpointer.hpp"

#include <utility>

namespace kestro::sqlite {
namespace {

int on_commit(void* arg, sqlite3* db, const char* name, int frames) {
    auto& signal = *static_cast<Checkpointer::Signal*>(arg);
    if (frames >= Checkpointer::kCheckpointHere) {
        // Waits out the thread's checkpoint (it copies only the frames logged before it began) and
        // copies the rest. As SQLite's own hook does: a checkpoint that cannot run now (another
        // process's is running) is tried again at the next commit.
        std::lock_guard busy(signal.checkpointing);
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    std::lock_guard lock(signal.mutex);
    if (frames < signal.signalled_at) signal.signalled_at = 0;  // the log started over
    if (frames - signal.signalled_at >= Checkpointer::kWakeEvery) {
        signal.signalled_at = frames;
        signal.pending = true;
        signal.wake.notify_one();
    }
    return SQLITE_OK;
}

void run(const std::function<void()>& checkpoint, Checkpointer::Signal& signal) {
    std::unique_lock lock(signal.mutex);
    for (;;) {
        signal.wake.wait(lock, [&] { return signal.pending || signal.stop; });
        if (signal.stop) return;
        signal.pending = false;
        lock.unlock();
        {
            std::lock_guard busy(signal.checkpointing);
            checkpoint();
        }
        lock.lock();
    }
}

}  // namespace

Checkpointer::Checkpointer(std::function<void()> checkpoint, std::shared_ptr<Signal> signal)
    : signal_(std::move(signal)), thread_([checkpoint = std::move(checkpoint), s = signal_] { run(checkpoint, *s); }) {}

Checkpointer::~Checkpointer() {
    {
        std::lock_guard lock(signal_->mutex);
        signal_->stop = true;
    }
    signal_->wake.notify_all();
    thread_.join();
}

void Checkpointer::watch(sqlite3* db, Signal& signal) { sqlite3_wal_hook(db, on_commit, &signal); }

}  // namespace kestro::sqlite
