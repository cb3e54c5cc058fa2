#pragma once
// Log records with a target (the module path of their origin). Nothing is written anywhere until a
// sink is installed: the Python module installs its bridge to `logging`, tests install a capture.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestro::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;
    std::string_view file;
    std::uint32_t line;
    std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Replaces the process-wide sink (an empty function removes it). Returns the previous one.
Sink set_sink(Sink sink);
// Most detailed level that reaches the sink; records above it are not even formatted.
void set_max_level(Level level);
bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view file, std::uint32_t line, std::string_view message);

// Well-known targets.
inline constexpr std::string_view kStorage = "kestro_core::storage";
inline constexpr std::string_view kScheduler = "kestro_core::scheduler";
inline constexpr std::string_view kPoller = "kestro_core::scheduler::poller";
inline constexpr std::string_view kResultHandler = "kestro_core::scheduler::result_handler";
inline constexpr std::string_view kMaintenance = "kestro_core::scheduler::maintenance";
inline constexpr std::string_view kRetention = "kestro_core::scheduler::retention";
inline constexpr std::string_view kStepSession = "kestro_core::step::session";
inline constexpr std::string_view kExecutor = "kestro_core::worker::executor";
inline constexpr std::string_view kPyWorker = "_kestro::py_queue::worker";
inline constexpr std::string_view kPrefork = "_kestro::prefork";

}  // namespace kestro::log

#define KESTRO_LOG(level, target, ...)                                                                \
    do {                                                                                              \
        if (::kestro::log::enabled(level))                                                            \
            ::kestro::log::write(level, target, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));      \
    } while (0)
#define LOG_ERROR(target, ...) KESTRO_LOG(::kestro::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) KESTRO_LOG(::kestro::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) KESTRO_LOG(::kestro::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) KESTRO_LOG(::kestro::log::Level::Debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) KESTRO_LOG(::kestro::log::Level::Trace, target, __VA_ARGS__)
