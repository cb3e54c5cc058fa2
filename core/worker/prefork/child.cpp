#include "core/worker/prefork/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace kestro::worker::prefork {

namespace {

constexpr std::string_view kClaimOwnerVar = "KESTRO_CLAIM_OWNER";
constexpr std::string_view kStepStoreVar = "KESTRO_STEP_STORE";
constexpr std::string_view kStepStoreFdVar = "KESTRO_STEP_STORE_FD";
// Where the child finds the store's settings: the first descriptor past the standard streams.
constexpr int kStepStoreChildFd = 3;

bool names(std::string_view entry, std::string_view var) {
    return entry.starts_with(var) && entry.size() > var.size() && entry[var.size()] == '=';
}

// The worker's environment less what it inherited itself: a child never takes another worker's owner or store.
// The store's settings never go into the environment (they may hold its password, and /proc/<pid>/environ
// keeps what a process started with for its whole life): only the number of the descriptor they wait on.
std::vector<std::string> child_environment(const ChildInheritance& inherit) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        if (names(entry, kClaimOwnerVar) || names(entry, kStepStoreVar) || names(entry, kStepStoreFdVar))
            continue;
        env.emplace_back(entry);
    }
    if (inherit.claim_owner) env.push_back(fmt::format("{}={}", kClaimOwnerVar, *inherit.claim_owner));
    if (inherit.step_store) env.push_back(fmt::format("{}={}", kStepStoreFdVar, kStepStoreChildFd));
    return env;
}

// An anonymous in-memory file holding `text`, positioned at its start, numbered above the descriptor the
// child finds it on (so that moving it there is a real dup2, which clears close-on-exec). A file rather
// than a pipe: nothing waits on the child to read it, whatever its size.
std::expected<UniqueFd, std::string> settings_file(const std::string& text) {
    UniqueFd made(::memfd_create("kestro-step-store", MFD_CLOEXEC));
    if (made.get() < 0)
        return std::unexpected(fmt::format("failed to spawn child: memfd_create: {}", std::strerror(errno)));
    UniqueFd fd(::fcntl(made.get(), F_DUPFD_CLOEXEC, kStepStoreChildFd + 1));
    if (fd.get() < 0) return std::unexpected(fmt::format("failed to spawn child: {}", std::strerror(errno)));
    made.reset();
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("failed to spawn child: {}", std::strerror(errno)));
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
        return std::unexpected(fmt::format("failed to spawn child: {}", std::strerror(errno)));
    return fd;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts the process with posix_spawn: nothing of ours runs between fork and exec, which matters in a
// process that holds the Python interpreter and many threads.
std::expected<pid_t, std::string> start_process(const std::string& interpreter, const std::string& app_path,
                                                 const ChildInheritance& inherit, int stdin_read, int stdout_write) {
    std::vector<std::string> args = {interpreter, "-m", "kestro.prefork", app_path};
    UniqueFd settings;
    if (inherit.step_store) {
        auto made = settings_file(*inherit.step_store);
        if (!made) return std::unexpected(made.error());
        settings = std::move(*made);
    }
    auto env = child_environment(inherit);
    auto argv = pointers(args);
    auto envp = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, stdin_read, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_write, 1);
    // After the two above, which may read a descriptor numbered kStepStoreChildFd.
    if (settings.get() >= 0) posix_spawn_file_actions_adddup2(&actions, settings.get(), kStepStoreChildFd);
    // The worker may ignore SIGPIPE or block signals in this thread; the child starts clean, but for
    // SIGINT and SIGTERM: a Ctrl-C, or a service manager's stop, reaches the whole process group, and the
    // child leaves it to this process. They start blocked so that one landing while the interpreter
    // starts waits for the child's own handler.
    sigset_t defaults, blocked;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &blocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, interpreter.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(fmt::format("failed to spawn child: {}", std::strerror(rc)));
    return pid;
}

bool wait_blocking(ChildProcess& process) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(process.pid, &status, 0);
        if (r == process.pid) {
            process.wait_status = status;
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

std::expected<PreforkChild, std::string> spawn_child(const std::string& interpreter, const std::string& app_path,
                                                     const ChildInheritance& inherit, bool offer_steps) {
    auto launched = launch_child(interpreter, app_path, inherit);
    if (!launched) return launched;
    return greet_child(std::move(*launched), offer_steps);
}

std::expected<PreforkChild, std::string> launch_child(const std::string& interpreter, const std::string& app_path,
                                                      const ChildInheritance& inherit) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("failed to spawn child: {}", std::strerror(errno)));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return std::unexpected(fmt::format("failed to spawn child: {}", std::strerror(e)));
    }
    UniqueFd child_in_read(in_pipe[0]), child_out_write(out_pipe[1]);
    PreforkChild child;
    child.input = UniqueFd(in_pipe[1]);
    child.output = UniqueFd(out_pipe[0]);

    auto pid = start_process(interpreter, app_path, inherit, child_in_read.get(), child_out_write.get());
    if (!pid) return std::unexpected(pid.error());
    child.process.pid = *pid;
    child.launched_at = std::chrono::steady_clock::now();
    // The child's ends now belong to the child alone: its exit must close the stream we read.
    child_in_read.reset();
    child_out_write.reset();
    return child;
}

std::expected<PreforkChild, std::string> greet_child(PreforkChild child, bool offer_steps,
                                                     std::chrono::milliseconds hello_bound,
                                                     const std::function<bool()>& stopped) {
    auto fail = [&child](std::string error) -> std::expected<PreforkChild, std::string> {
        kill_child(child.process);
        return std::unexpected(std::move(error));
    };
    const auto bound_end = child.launched_at + hello_bound;
    // Nothing reaches the pipe before the hello (the child moves task output off it first), so until it
    // is readable the child is still loading, and a stop is looked at between looks.
    while (stopped) {
        if (stopped()) return fail(std::string(kStoppedWhileStarting));
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(bound_end - std::chrono::steady_clock::now());
        pollfd p{.fd = child.output.get(), .events = POLLIN, .revents = 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kStartLook.count())));
        if (r > 0 || (r < 0 && errno != EINTR) || (r == 0 && left.count() <= 0)) break;  // the read says what came
    }

    child.reader = std::make_unique<protocol::FrameReader>(child.output.get());
    // Bounded by a poll, not by the child's end: a process it started may hold the pipe open after it.
    child.reader->set_deadline(bound_end);
    auto first = protocol::read_frame(*child.reader);
    child.reader->set_deadline(std::nullopt);
    if (!first && first.error().is<protocol::ProtocolError::TimedOut>())
        return fail(fmt::format("child did not say hello within {}ms", hello_bound.count()));
    if (!first) return fail(fmt::format("child handshake failed: {}", first.error().message()));
    // A child that cannot load its application says why in an error log record instead of its hello.
    if (auto* why = std::get_if<protocol::executor::TaskLog>(&first->message); why && why->level == "error")
        return fail(fmt::format("child could not start: {}", why->message));
    auto* hello = std::get_if<protocol::executor::Hello>(&first->message);
    if (!hello) return fail("child sent a non-hello frame before the handshake completed");

    protocol::scheduler::HelloAck ack{.scheduler_id = "prefork",
                                      .protocol_version = protocol::WORKER_PROTOCOL_VERSION,
                                      .capabilities = {std::string(protocol::CAP_LEASE)}};
    if (offer_steps) ack.capabilities.emplace_back(protocol::CAP_STEPS);
    if (auto w = protocol::write_scheduler_frame_header(child.input.get(), ack, {}); !w)
        return fail(fmt::format("failed to acknowledge child handshake: {}", w.error().message()));
    child.input_written = protocol::encode_header(protocol::SchedulerMessage{ack}).size() + 1;

    if (hello->protocol_version != protocol::WORKER_PROTOCOL_VERSION)
        return fail(fmt::format(
            "child speaks worker protocol {}, we speak {} (child is {} {}; check KESTRO_PYTHON points at the same install)",
            hello->protocol_version, protocol::WORKER_PROTOCOL_VERSION, hello->sdk, hello->version));
    for (const auto& cap : hello->capabilities) {
        if (cap == protocol::CAP_STEPS) child.claims_steps = true;
        if (cap == protocol::CAP_LEASE) child.claims_lease = true;
    }
    return child;
}

void kill_child(ChildProcess& process) {
    if (process.reaped() || process.pid <= 0) return;
    ::kill(process.pid, SIGKILL);
    wait_blocking(process);
}

std::string describe_exit(const ChildProcess& process) {
    if (!process.wait_status) return "exited";
    const int status = *process.wait_status;
    if (WIFEXITED(status)) return fmt::format("exited with code {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* abbrev = sigabbrev_np(sig);
        return abbrev ? fmt::format("was killed by signal {} (SIG{})", sig, abbrev)
                      : fmt::format("was killed by signal {}", sig);
    }
    return "exited";
}

bool child_exited(ChildProcess& process) {
    if (process.reaped() || process.pid <= 0) return true;
    int status = 0;
    pid_t r = ::waitpid(process.pid, &status, WNOHANG);
    if (r == process.pid) {
        process.wait_status = status;
        return true;
    }
    return r < 0;
}

bool terminated_by_now(ChildProcess& process, std::chrono::steady_clock::time_point since,
                       std::chrono::milliseconds grace) {
    if (child_exited(process)) return true;
    if (std::chrono::steady_clock::now() - since < grace) return false;
    kill_child(process);
    return true;
}

void terminate_child(ChildProcess& process, std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
    const auto start = std::chrono::steady_clock::now();
    while (!terminated_by_now(process, start, grace)) std::this_thread::sleep_for(poll);  // resumes after a signal
}

}  // namespace kestro::worker::prefork
