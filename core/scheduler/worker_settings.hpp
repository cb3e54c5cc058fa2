#pragma once
// What run_worker turns into scheduler records: the queue_configs JSON text into per-queue limits, CoDel
// settings and LIFO marks. (A task's options become a TaskConfig in core/worker/worker_settings.hpp.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/queue_error.hpp"
#include "core/scheduler/config.hpp"
#include "core/storage/storage.hpp"

namespace kestro::scheduler {

// The per-queue records of a queue_configs text.
struct QueueSettings {
    std::unordered_map<std::string, QueueConfig> queue_configs;
    std::unordered_map<std::string, CodelSettings> codel_settings;
    LifoMap lifo_queues;
};

// A text that is not one JSON object is ignored as a whole; unusable entries are ignored one by one.
QueueSettings parse_queue_configs(std::string_view text);

}  // namespace kestro::scheduler
