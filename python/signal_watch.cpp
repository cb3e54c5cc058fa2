#include "python/signal_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <mutex>
#include <system_error>

#include <pybind11/pybind11.h>

#include "core/util/log.hpp"
#include "python/interpreter_exit.hpp"
#include "python/stop_request.hpp"

namespace kestro::py {
namespace {

namespace pyb = pybind11;

// Python writes the signal's number (1..64); this byte tells the watching thread to end.
constexpr char kQuit = 0;

// One pipe for the process, never closed: a handler that read the wakeup fd just before it was set back
// may still write to it, and a closed descriptor's number may have been given to another file by then.
struct Pipe {
    int read = -1;
    int write = -1;
};

const Pipe* process_pipe() {
    static std::once_flag once;
    static Pipe pipe;
    std::call_once(once, [] {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) pipe = {fds[0], fds[1]};
    });
    return pipe.read >= 0 ? &pipe : nullptr;
}

// signal.set_wakeup_fd(fd): the fd set before, or none where it may not be set (not the main thread). Raises
// nothing: the worker is up by then, and runs on without a watch.
std::optional<int> set_wakeup_fd(int fd) {
    try {
        return pyb::module_::import("signal").attr("set_wakeup_fd")(fd).cast<int>();
    } catch (pyb::error_already_set& e) {
        // A Ctrl-C landing here is raised at the worker's next look.
        if (!e.matches(PyExc_ValueError) && !keep_stop_request(e))
            LOG_WARN(log::kPyWorker, "[kestro] could not set the signal wakeup fd: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace

SignalWatch::SignalWatch() {
    const Pipe* pipe = process_pipe();
    if (pipe == nullptr) {
        LOG_WARN(log::kPyWorker, "[kestro] no pipe for the signal watch ({}): a signal waits for the store call in "
                                 "progress on the worker's thread",
                 std::strerror(errno));
        return;
    }
    const auto previous = set_wakeup_fd(pipe->write);
    // Not the main thread; or a watch of this process is open already, whose thread sets no flag of ours.
    if (!previous || *previous == pipe->write) return;
    previous_ = *previous;
    open_ = true;
    try {
        thread_ = std::thread([this, previous = previous_] { watch(previous); });
    } catch (const std::system_error& e) {
        open_ = false;
        (void)set_wakeup_fd(previous_);
        LOG_WARN(log::kPyWorker, "[kestro] no thread for the signal watch ({}): a signal waits for the store call in "
                                 "progress on the worker's thread",
                 e.what());
    }
}

SignalWatch::~SignalWatch() {
    if (!open_) return;
    const Pipe* pipe = process_pipe();
    // Set back only while it is still ours: whoever replaced it keeps theirs.
    if (const auto ours = set_wakeup_fd(previous_); ours && *ours != pipe->write) (void)set_wakeup_fd(*ours);
    GilRelease released;
    while (::write(pipe->write, &kQuit, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void SignalWatch::watch(int previous) {
    pthread_setname_np(pthread_self(), "kestro-signals");  // at most 15 characters
    const Pipe* pipe = process_pipe();
    char bytes[64];
    for (;;) {
        pollfd p{pipe->read, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        const ssize_t n = ::read(pipe->read, bytes, sizeof bytes);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        bool quit = false;
        ssize_t signals = 0;
        for (ssize_t i = 0; i < n; ++i) {
            if (bytes[i] == kQuit) {
                quit = true;
                continue;
            }
            bytes[signals++] = bytes[i];
        }
        if (signals > 0) {
            arrived_.store(true, std::memory_order_release);
            // The application's own wakeup fd gets what it would have; a full one drops them, as Python's does.
            if (previous >= 0) (void)!::write(previous, bytes, static_cast<std::size_t>(signals));
        }
        if (quit) return;
    }
}

}  // namespace kestro::py
