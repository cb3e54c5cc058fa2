#pragma once
// Where an asynchronous exception (a deadline's time-out, a stop's cancel) may not land: in an event
// loop's own machinery, asyncio's code. The loop and its tasks are made for exceptions that come out of
// the coroutines and callbacks they run, not for one that appears at any bytecode of asyncio itself.
// Landing in call_soon as a task's step ends (the step's C code calls it to schedule the task's next step,
// or a finished task's done callbacks), it unwinds out of that step with nothing scheduled: the loop logs
// it as a callback's error and runs on, and the task, or the gather waiting on it, is never woken again.
// Landing in _run_once it drops the handles taken off the ready queue; in an Event's set or a Queue's put
// it wakes some waiters and not others. asyncio keeps its table of tasks in a WeakSet: landing in its add
// as a task is made, it leaves a task scheduled that nobody knows to cancel or wait for.
//
// That code runs in short steps between the coroutines and callbacks it runs and the selector it waits in
// (the selectors module's, not asyncio's): a thread found in it is back in a task's code, a callback or
// the wait within a step, so an exception held back from it is raised at a look soon after.
#include <pybind11/pybind11.h>

namespace kestro::py::loop_machinery {

// With the interpreter lock held: whether the innermost frame of thread `thread` (the interpreter's ident)
// is in asyncio's own code or the weak set of its tasks, where an exception raised in the thread would
// land now.
bool inside(unsigned long thread);

}  // namespace kestro::py::loop_machinery
