#pragma once
// A Ctrl-C's KeyboardInterrupt lands wherever the main thread runs Python code, also inside a callback
// whose errors our C++ contains (an event listener, a middleware hook, a log handler), and a callback
// can call sys.exit() the same way. Contained like an error, the exception would be logged and lost,
// and a worker would run on until a second Ctrl-C. While a worker runs on the thread, a callback's
// exception that is not an Exception (what `except Exception` lets through) is kept instead, and the
// worker raises it at its next signal check, as it raises a pending signal's. Any other call into the
// module keeps one the same way (the call frame opens a scope per call) and raises it as it returns:
// opening a queue logs on the calling thread, and a Ctrl-C landing in that logging ends the call.
#include <pybind11/pybind11.h>

#include <optional>

namespace kestro::py {

namespace pyb = pybind11;

// Open while a worker runs on this thread, or a call into the module (scopes nest; the innermost keeps).
class StopRequestScope {
public:
    StopRequestScope();
    ~StopRequestScope();
    StopRequestScope(const StopRequestScope&) = delete;
    StopRequestScope& operator=(const StopRequestScope&) = delete;

    bool holds_kept() const { return kept_.has_value(); }
    // Raises the first exception kept since the scope opened, if any.
    void raise_kept();
    // The same for a call that is failing with `failure`: the kept exception wins, `failure` its context.
    void raise_kept_over(pyb::error_already_set& failure);
    // Keeps `e` as if a callback had raised it on the scope's own thread (after the first, dropped). From
    // another thread with the interpreter lock held, as the scope's own thread holds it whenever it looks.
    void keep(pyb::error_already_set& e);

private:
    friend bool keep_stop_request(pyb::error_already_set& e);
    StopRequestScope* outer_;
    std::optional<pyb::error_already_set> kept_;
};

// True when `e` is no Exception and a scope is open on this thread: it is kept there (after the first,
// dropped), and the caller leaves it unreported. Otherwise false, an error for the caller to contain.
bool keep_stop_request(pyb::error_already_set& e);

}  // namespace kestro::py
