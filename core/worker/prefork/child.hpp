#pragma once
// One prefork child: started with its standard input and output as pipes, greeted with the worker
// protocol's handshake, and killed or terminated with a grace period. Every descriptor the parent
// keeps is close-on-exec, so no child inherits another child's pipes.
#include <sys/types.h>

#include <cstdint>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/frame_codec.hpp"
#include "core/worker/unique_fd.hpp"

namespace kestro::worker::prefork {

// The operating-system process: running until reaped, never signalled after that.
struct ChildProcess {
    pid_t pid = -1;
    std::optional<int> wait_status;  // set once reaped

    bool reaped() const { return wait_status.has_value(); }
};

// How long a child has to say hello from its launch (it loads the application first): one whose import
// blocks is killed at this bound and counts as a failed start. Jobs waiting for a child meanwhile end at
// their own deadlines through the worker's reap, and a stop ends the wait at once, so the bound only
// frees a child that never says hello: it is generous, for applications that take a minute to import.
inline constexpr std::chrono::milliseconds kHelloBound{120'000};

// What a child is started with beside the worker's own environment, each set or removed: the owner its jobs
// are claimed under (KESTRO_CLAIM_OWNER), and the store that owner writes to (the queue's settings as JSON),
// from which the child opens a store of its own for its tasks' durable steps. The settings may hold the
// store's password, so they go on a descriptor of their own, which the child reads once and closes, and only
// its number goes into the environment (KESTRO_STEP_STORE_FD).
struct ChildInheritance {
    std::optional<std::string> claim_owner;
    std::optional<std::string> step_store;
};

struct PreforkChild {
    ChildProcess process;
    std::chrono::steady_clock::time_point launched_at{};
    UniqueFd input;                                   // the child's standard input
    std::uint64_t input_written = 0;                  // bytes written to it (the hello's answer)
    UniqueFd output;                                  // the child's standard output
    std::unique_ptr<protocol::FrameReader> reader;    // over `output`, holding what the handshake buffered
    bool claims_steps = false;
    bool claims_lease = false;
};

// interpreter -m kestro.prefork app_path, with `inherit` in its environment. The interpreter is looked up
// on PATH when it holds no slash.
std::expected<PreforkChild, std::string> spawn_child(const std::string& interpreter, const std::string& app_path,
                                                     const ChildInheritance& inherit, bool offer_steps);

// spawn_child in two halves, so that several children can load their application at the same time:
// launch_child starts the process (no reader yet, no capability claimed); greet_child reads its hello
// and answers it, killing the child when the handshake fails, no hello has come `hello_bound` after its
// launch, or `stopped` says so while it waits (looked at every kStartLook).
std::expected<PreforkChild, std::string> launch_child(const std::string& interpreter, const std::string& app_path,
                                                      const ChildInheritance& inherit);
inline constexpr std::chrono::milliseconds kStartLook{100};
inline constexpr std::string_view kStoppedWhileStarting = "the worker stopped before the child said hello";
std::expected<PreforkChild, std::string> greet_child(PreforkChild child, bool offer_steps,
                                                     std::chrono::milliseconds hello_bound = kHelloBound,
                                                     const std::function<bool()>& stopped = {});

// SIGKILL unless reaped, then a blocking wait.
void kill_child(ChildProcess& process);

// Waits for the process to exit, polling every `poll`; kills it once the grace period has passed.
void terminate_child(ChildProcess& process, std::chrono::milliseconds grace,
                     std::chrono::milliseconds poll = std::chrono::milliseconds(100));

// One look of a termination that began at `since`: true once the process has exited (or cannot be
// waited for), or has been killed because the grace period is over.
bool terminated_by_now(ChildProcess& process, std::chrono::steady_clock::time_point since,
                       std::chrono::milliseconds grace);

// How a reaped process ended: "exited with code 3", "was killed by signal 9 (SIGKILL)"; "exited" when
// no wait status was recorded.
std::string describe_exit(const ChildProcess& process);

// True when the process has been reaped or has exited by now (a failed wait counts as exited).
bool child_exited(ChildProcess& process);

}  // namespace kestro::worker::prefork
