#include "core/storage/sqlite/checkpointer.hpp"

#include <optional>
#include <utility>

#include "core/storage/sqlite/sqlite_connection.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/util/log.hpp"

namespace kestro::sqlite {
namespace {

int on_commit(void* arg, sqlite3* db, const char* name, int frames) {
    if (frames >= Checkpointer::kCheckpointHere) {
        // As SQLite's own hook does: a checkpoint that cannot run now (another one is running) is
        // tried again at the next commit.
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    auto& signal = *static_cast<Checkpointer::Signal*>(arg);
    std::lock_guard lock(signal.mutex);
    if (frames < signal.signalled_at) signal.signalled_at = 0;  // the log started over
    if (frames - signal.signalled_at >= Checkpointer::kWakeEvery) {
        signal.signalled_at = frames;
        signal.pending = true;
        signal.wake.notify_one();
    }
    return SQLITE_OK;
}

void run(const std::string& path, Checkpointer::Signal& signal) {
    std::optional<SqliteConnection> connection;
    std::unique_lock lock(signal.mutex);
    for (;;) {
        signal.wake.wait(lock, [&] { return signal.pending || signal.stop; });
        if (signal.stop) return;
        signal.pending = false;
        lock.unlock();
        if (!connection) {
            auto opened = SqliteConnection::open(path);
            if (opened && apply_pragmas(*opened)) {
                connection.emplace(std::move(*opened));
            } else {
                LOG_WARN(log::kStorage, "checkpoint connection failed: {}",
                         opened ? "pragmas" : opened.error().message());
            }
        }
        if (connection) {
            const int rc = sqlite3_wal_checkpoint_v2(connection->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                     nullptr, nullptr);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY)
                LOG_WARN(log::kStorage, "checkpoint failed: {}", sqlite3_errstr(rc));
        }
        lock.lock();
    }
}

}  // namespace

Checkpointer::Checkpointer(std::string path, std::shared_ptr<Signal> signal)
    : signal_(std::move(signal)), thread_([path = std::move(path), s = signal_] { run(path, *s); }) {}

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
