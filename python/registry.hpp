#pragma once
// Module members register themselves with their position in `__all__`, so each class lives in its
// own file and the module's execution step adds them in the fixed order without knowing them.
#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace kestro::py {

namespace pyb = pybind11;

// Positions of the module's members, in the order the execution step adds them.
enum class Member : int {
    InitNativeLogging = 1,
    ReservedSettingPrefixes,
    WorkerProtocolVersion,
    CapSteps,
    CapLease,
    PyQueue,
    PyJob,
    PyTaskConfig,
    StepSession,
    StepDecision,
    StepSleepOutcome,
    WorkerSteps,
    AttachedSteps,
    DeriveStepKey,
    Executor,
    PyResultSender,
    PyJobPermit,
    PyWorkflowBuilder,
    PyWorkflowHandle,
    PyWorkflowRunStatus,
    PyWorkflowRun,
    PyWorkflowRunNode,
    // Private members, for the package's own modules: set on the module, left out of `__all__`.
    ThreadWatch,
    Handling,
    HandlingHere,
    AwaitedTasks,
    AttachDeadlineLoop,
    WatchedRun,
};

// Whether a member is listed in the module's `__all__`.
enum class Listing { Public, Private };

// Builds the member's object (a class or a function) inside `module`; returns what goes under `name`.
using MemberFactory = std::function<pyb::object(pyb::module_& module)>;

struct MemberRegistration {
    MemberRegistration(Member position, const char* name, MemberFactory factory, Listing listing = Listing::Public);
};

// Runs every registered factory in position order, appending each public name to `__all__`.
void add_registered_members(pyb::module_& module);

}  // namespace kestro::py
