#pragma once
// A test's way to stop a worker between a job's start check and its start, where a paused machine or a
// SIGSTOP can stop it. With KESTRO_TEST_HOLD_AFTER_START_CHECK naming a file when the pool is built, the
// first job whose check passes writes its id to that file and is held there, before it is handed on,
// until the file is removed. Unset, a hold costs one test of a flag.
#include <atomic>
#include <optional>
#include <string>

namespace kestro::scheduler {

class StartHold {
public:
    StartHold();
    StartHold(const StartHold&) = delete;
    StartHold& operator=(const StartHold&) = delete;

    void hold(const std::string& job_id) {
        if (marker_) hold_once(job_id);
    }

private:
    void hold_once(const std::string& job_id);

    std::optional<std::string> marker_;
    std::atomic<bool> held_{false};
};

}  // namespace kestro::scheduler
