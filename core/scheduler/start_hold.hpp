#pragma once
// A test's way to stop a worker at a chosen step of a job's way to its start, where a paused machine or
// a SIGSTOP can stop it. With the hold's environment variable naming a file when the hold is built, the
// first job that reaches the step writes its id to that file and is held there until the file is
// removed. Unset, a hold costs one test of a flag.
//   KESTRO_TEST_HOLD_AFTER_START_CHECK: between a job's passed start check and its start (the pool's).
//   KESTRO_TEST_HOLD_BEFORE_CLAIM: between a job's take and its claim (the poll tick's).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <string>

namespace kestro::scheduler {

class StartHold {
public:
    StartHold() : StartHold("KESTRO_TEST_HOLD_AFTER_START_CHECK", "after its start check") {}
    // `variable` names the marker file; `where` says in the log where the job is held.
    StartHold(const char* variable, const char* where);
    StartHold(const StartHold&) = delete;
    StartHold& operator=(const StartHold&) = delete;

    void hold(const std::string& job_id) {
        if (marker_) hold_once(job_id);
    }

private:
    void hold_once(const std::string& job_id);

    std::optional<std::string> marker_;
    const char* where_;
    std::atomic<bool> held_{false};
};

// A test's slow take, every time: with KESTRO_TEST_TAKE_LAG_MS set when the lag is built, each take that
// answered with a job is held that many milliseconds before its answer is looked at, as a take slowed by a
// job's own payload is held on every take of it. With KESTRO_TEST_TAKE_LAPSES=N, the first N such takes
// also count as takes during which the worker's heartbeat lapsed (the caller records the lapse), as a take
// that holds the store's write lock past the others' grace does, without the 20 s that costs. Unset, a lag
// costs one test of a value.
//   KESTRO_TEST_FIRE_LAG_MS: the same before each periodic fire's store call, as a slow store holds a look
//   (only the take's lag is asked for lapses).
class TakeLag {
public:
    explicit TakeLag(const char* variable = "KESTRO_TEST_TAKE_LAG_MS");
    void lag() const {
        if (lag_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(lag_ms_));
    }
    // Whether this take (one that answered with a job) is to count as held up by a lapse.
    bool lapses() {
        if (lapses_left_.load(std::memory_order_relaxed) <= 0) return false;
        return lapses_left_.fetch_sub(1, std::memory_order_acq_rel) > 0;
    }

private:
    std::int64_t lag_ms_ = 0;
    std::atomic<std::int64_t> lapses_left_{0};
};

}  // namespace kestro::scheduler
