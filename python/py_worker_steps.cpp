// WorkerSteps: the storage handle and execution claim one worker opens its durable steps under.
#include "python/py_worker_steps.hpp"

#include "core/step/storage_step_store.hpp"
#include "python/py_steps.hpp"
#include "python/interpreter_exit.hpp"
#include "python/registry.hpp"
#include "python/step_errors.hpp"

namespace kestro::py {

namespace {

// Gives Python a handle on one worker's claim, through which durable-step sessions are opened. The
// handle is built in C++ from an owner, an optional namespace and a storage; Python supplies only
// the job id and attempt. Opening a session joins both halves in one storage call made without the
// interpreter lock, and the outcome becomes either a StepSession object or a raised step error.
constexpr const char* kWorkerStepsDoc = "The storage handle and execution claim one worker opens its steps under.";
constexpr const char* kOwnerDoc =
    "The worker id every step opened here is fenced on.\n\nRead-only, and read from the worker rather than set by it "
    "— a caller\nthat could name an owner could write into another worker's attempt.";
constexpr const char* kWorkerStepsOpenDoc =
    "open_step_session($self, job_id, attempt)\n--\n\n"
    "Open the durable-step session for one attempt of `job_id`.\n\n"
    "`attempt` is the `retry_count` the job was dispatched with, checked against the\nstored job: an attempt that "
    "was superseded (reclaimed by another worker, or\nretried past this one) must not write into the live attempt's "
    "sequence, and\nthe check gives a clearer error than the storage fence's refusal on the first\ncommit.";

const ParameterList kWorkerStepsOpen{"WorkerSteps", "open_step_session", {"job_id", "attempt"}, 2};

pyb::object add_worker_steps_class(pyb::module_& module) {
    auto cls = make_class<WorkerSteps>(module, "WorkerSteps", kWorkerStepsDoc, ModuleName::Kestro);
    def_readonly(cls, "owner", kOwnerDoc, [](const WorkerSteps& w) { return w.owner; });
    def_method(cls, kWorkerStepsOpen, kWorkerStepsOpenDoc, [](WorkerSteps& self, const Frame& f) {
        const auto job_id = f.get<std::string>(0);
        const auto attempt = f.get<std::int32_t>(1);
        // Declared outside the unlocked scope because the result must outlive it: raising the
        // error and building the StepSession both need the interpreter lock back.
        std::optional<Result<step::StepSessionState>> state;
        {
            // The arguments are already plain C++ values here, so nothing in this scope touches a
            // Python object while other Python threads run.
            GilRelease released;
            state.emplace(step::open_worker_session(*self.storage, self.owner, self.namespace_, job_id, attempt));
        }
        if (!*state) raise_step_error(state->error());
        return StepSession::new_py_object(std::move(**state));
    });
    return cls;
}

MemberRegistration worker_steps_registration(Member::WorkerSteps, "WorkerSteps", add_worker_steps_class);

}  // namespace

pyb::object WorkerSteps::new_py_object(std::string owner, std::optional<std::string> namespace_, Storage storage) {
    WorkerSteps w;
    w.owner = std::move(owner);
    w.namespace_ = std::move(namespace_);
    // Held through a shared_ptr, so copies of this struct refer to one Storage.
    w.storage = std::make_shared<Storage>(std::move(storage));
    return pyb::cast(std::move(w));
}

}  // namespace kestro::py
