#pragma once
// The prefork pool as the queue's pool slot holds it, so PyQueue.request_cancel can forward a
// recorded cancellation to the child running the job.
#include "core/worker/prefork/pool.hpp"

namespace kestro::py {

class PreforkPool : public worker::prefork::PreforkPool {
public:
    using worker::prefork::PreforkPool::PreforkPool;
};

}  // namespace kestro::py
