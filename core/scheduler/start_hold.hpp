#pragma once
// A test's way to stop a worker at a chosen step of a job's way to its start, where a paused machine or
// a SIGSTOP can stop it. With the hold's environment variable naming a file when the hold is built, the
// first job that reaches the step writes its id to that file and is held there until the file is
// removed. Unset, a hold costs one test of a flag.
//   KESTRO_TEST_HOLD_AFTER_START_CHECK: between a job's passed start check and its start (the pool's).
//   KESTRO_TEST_HOLD_BEFORE_CLAIM: between a job's take and its claim (the poll tick's).
#include <atomic>
#include <optional>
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

}  // namespace kestro::scheduler
