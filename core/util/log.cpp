/*
 * Keeps one process-wide sink and folds its presence and the chosen level into one atomic
 * threshold, so checking a level takes no lock.
 */
#include "core/util/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace kestro::log {

namespace {
std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;               // guarded by g_mutex; copied out so a record never holds it
std::atomic<int> g_max_level{0};                  // 0: no sink, nothing is enabled
// Outlives the sink: Info set while none is installed leaves g_max_level at 0, and the next
// set_sink raises it to 3.
std::atomic<int> g_configured_level{static_cast<int>(Level::Debug)};
}  // namespace

Sink set_sink(Sink sink) {
    std::lock_guard lock(g_mutex);
    Sink previous = g_sink ? *g_sink : Sink{};
    g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    g_max_level.store(g_sink ? g_configured_level.load() : 0, std::memory_order_release);
    return previous;
}

void set_max_level(Level level) {
    std::lock_guard lock(g_mutex);
    g_configured_level.store(static_cast<int>(level));
    if (g_sink) g_max_level.store(static_cast<int>(level), std::memory_order_release);
}

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_acquire); }

void write(Level level, std::string_view target, std::string_view file, std::uint32_t line, std::string_view message) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard lock(g_mutex);
        sink = g_sink;
    }
    // Runs after the lock is released, so a sink may call back into this API without deadlocking
    // on g_mutex; a sink just replaced can still receive this record.
    if (sink && enabled(level)) (*sink)(Record{level, target, file, line, message});
}

}  // namespace kestro::log
