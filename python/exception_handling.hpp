#pragma once
// Whether an attempt's code is handling an exception the worker raised into it (its time-out): inside the
// `except` clause or the `finally` block that exception opened, or in code they call. A task that catches
// its time-out to clean up (roll back, release a lease, close a session) and then re-raises it is not
// swallowing it, and gets no further exception while it does; one that left that handling and runs on
// gets the repeat.
//
// An exception is being handled where the interpreter says so for `sys.exc_info()`: the exception stack of
// the thread, each coroutine or generator running in it holding its own entry, and a suspended coroutine
// keeping its entry with it. An exception raised while another was handled has that one as its
// `__context__`: a cleanup that itself catches something is still handling the time-out behind it.
#include <pybind11/pybind11.h>

#include <span>

namespace kestro::py {

// With the interpreter lock held, for a thread that is not the caller's or is the caller's: whether the
// thread of `state` handles an exception whose type is one of `types`. With `coroutines_only`, only the
// entries of the coroutines and generators running in it count (a loop's thread running a task: the
// runner below the task may be handling an exception of its own).
bool thread_handles(PyThreadState* state, std::span<PyObject* const> types, bool coroutines_only);

// With the interpreter lock held: whether the task or coroutine `awaitable`, suspended, or one it awaits
// handles an exception whose type is one of `types`. The awaits are followed down every branch: a
// coroutine's or generator's, an asyncio task it awaits (`await task`), the tasks of a gather it awaits
// (those not done: the bound on the walk is spent on the work still running, however big the gather),
// and an async generator it iterates or closes (its `asend`/`athrow`). A task is handling its time-out
// while work it waits for runs the cleanup that time-out opened there.
bool coroutine_handles(PyObject* awaitable, std::span<PyObject* const> types);

}  // namespace kestro::py
