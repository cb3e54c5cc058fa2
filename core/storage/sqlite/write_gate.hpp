#pragma once
// The write lock of one store inside this process, taken before SQLite's own.
//
// SQLite's busy wait polls with growing sleeps, so among many writers of one process the one that
// just committed nearly always wins the next round, and a writer that lost a few rounds can go on
// losing until its busy timeout runs out, while the database never stayed locked for long. Writers of
// one store therefore queue here first, first come first served, and only the head of the queue
// competes in SQLite, against writers of other processes alone.
//
// Lock order: the store's writer line (see SqliteStorage::checkout_writer), then a connection, then
// this gate. A writer holds its connection before it queues here and never asks for a second
// connection while it holds the gate; nobody queues in the writer line while holding a connection.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace kestro::sqlite {

class WriteGate {
public:
    using Clock = std::chrono::steady_clock;

    // Waits in line until the gate is handed over or `deadline` passes, or the thread's CallBound; false
    // when one of those came first.
    bool acquire_until(Clock::time_point deadline);
    // Hands the gate to the writer that waited longest, or leaves it open.
    void release();

private:
    struct Waiter {
        std::condition_variable wake;
        bool granted = false;
    };

    std::mutex mutex_;
    bool held_ = false;
    std::deque<Waiter*> line_;
};

}  // namespace kestro::sqlite
