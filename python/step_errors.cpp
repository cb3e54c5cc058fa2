/*
 * Maps a QueueError to a Python exception: choose picks a class name and a retry flag from the
 * error's variant, step_error_to_python looks the class up and builds the object, and
 * raise_step_error throws it.
 */
#include "python/step_errors.hpp"

#include "core/step/step_store.hpp"

namespace kestro::py {

namespace pyb = pybind11;

namespace {

struct Choice {
    const char* cls;
    bool should_retry;
};

Choice choose(const QueueError& e) {
    using E = QueueError;
    if (e.is<E::Storage>())
        return step::is_constraint_violation(e) ? Choice{"StepError", false} : Choice{"StepUnavailableError", true};
    if (e.is<E::Json>() || e.is<E::TaskNotRegistered>() || e.is<E::Serialization>() || e.is<E::Config>() ||
        e.is<E::ContractTooNew>() || e.is<E::StepRefused>())
        return {"StepError", false};
    if (e.is<E::ExecutionClaimLost>()) return {"StepSupersededError", false};
    if (e.is<E::StepDivergence>() || e.is<E::StepSequenceChanged>()) return {"StepDivergedError", false};
    if (e.is<E::StepLimitExceeded>()) return {"StepLimitExceededError", false};
    // Variants not named above land here as retryable, so a new permanent error needs its own
    // branch.
    return {"StepUnavailableError", true};
}

}  // namespace

pyb::object step_error_to_python(const QueueError& error) {
    const std::string message = error.message();
    const Choice choice = choose(error);
    // A constructor that raises ends in the fallback too, whose RuntimeError carries no
    // should_retry.
    try {
        pyb::object cls = pyb::module_::import("kestro.steps.errors").attr(choice.cls);
        return cls(pyb::str(message), pyb::arg("should_retry") = choice.should_retry);
    } catch (pyb::error_already_set&) {
        // The package's step module is missing or broken: the text still reaches the caller.
        return pyb::reinterpret_borrow<pyb::object>(PyExc_RuntimeError)(pyb::str(message));
    }
}

void raise_step_error(const QueueError& error) {
    pyb::object exc = step_error_to_python(error);
    // error_already_set takes over the pending Python error, so the exception has to be set before
    // the throw.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw pyb::error_already_set();
}

}  // namespace kestro::py
