#pragma once
// PyQueue: the queue engine as Python sees it. The object holds one open store and the settings
// every method and run_worker read; nothing in it changes after construction except the shared run
// state and the cancel channel, which have their own mutexes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/scheduler/retention.hpp"
#include "core/storage/storage.hpp"
#include "python/class_setup.hpp"
#include "python/interpreter_exit.hpp"
#include "python/run_state.hpp"
#include "workflows/workflow_storage.hpp"

namespace kestro::py {

// The cancel side of a running out-of-process pool. `cancel` never blocks.
class PoolCancel {
public:
    virtual ~PoolCancel() = default;
    virtual void cancel(const std::string& job_id) = 0;
};

// Filled by run_worker while its prefork pool runs, so request_cancel can reach that pool without
// it polling storage.
struct CancelChannel {
    std::mutex mutex;
    std::shared_ptr<PoolCancel> pool;
};

// The queue's workflow store, filled at most once (by the first workflow call or migrate that
// succeeds) and never replaced; reads take no lock.
struct WorkflowSlot {
    std::atomic<std::shared_ptr<const workflows::WorkflowStorage>> store;
};

// Where the queue's store is, as a prefork child opens a store of its own from it (see
// inherited_step_store): the constructor's arguments, a relative SQLite path made absolute.
struct StoreAddress {
    std::string backend;
    std::string db_path;
    std::optional<std::string> db_url;
    std::string schema;
};

struct PyQueue {
    std::string db_path;
    StoreAddress address;
    std::uint64_t workers = 0;
    std::int32_t default_retry = 3;
    std::int64_t default_timeout = 300;  // seconds
    std::int32_t default_priority = 0;
    std::optional<std::int64_t> result_ttl_ms;
    std::optional<std::string> namespace_;
    Storage storage;
    std::uint64_t scheduler_poll_interval_ms = 50;
    std::uint32_t scheduler_reap_interval = 100;
    std::uint32_t scheduler_cleanup_interval = 1200;
    std::uint64_t scheduler_batch_size = 1;
    bool push_dispatch = false;
    std::optional<std::int64_t> dlq_auto_retry_delay_ms;
    std::int32_t dlq_auto_retry_max = 1;
    std::optional<scheduler::RetentionConfig> retention;
    bool auto_migrate = true;
    std::shared_ptr<RunState> run_state = std::make_shared<RunState>();
    std::shared_ptr<CancelChannel> cancel_channel = std::make_shared<CancelChannel>();
    std::shared_ptr<WorkflowSlot> workflow_slot = std::make_shared<WorkflowSlot>();

    BorrowFlag borrow;
};

// The queue's store address and namespace as JSON, for a prefork child's KESTRO_STEP_STORE: the child opens
// its own store from it, under the worker's claim owner, for its tasks' durable steps.
std::string inherited_step_store(const PyQueue& q);

}  // namespace kestro::py
