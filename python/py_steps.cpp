// StepSession, StepDecision, StepSleepOutcome and derive_step_key.
#include "python/py_steps.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/step/key.hpp"
#include "core/util/clock.hpp"
#include "python/interpreter_exit.hpp"
#include "python/registry.hpp"
#include "python/step_errors.hpp"

namespace kestro::py {

namespace {

// Exposes one job attempt's durable steps to Python. begin_run returns a decision holding either
// recorded bytes or a pending step, and commit_run takes a pending one back with its encoded
// result; both sleep methods come down to committing one deadline. All session methods work on a
// shared, mutex-guarded cell, and except for finish they go through with_session, which swaps the
// interpreter lock for the mutex and raises errors afterwards. derive_step_key computes a key with
// no session at all.
constexpr const char* kSessionDoc =
    "One attempt's durable steps.\n\n"
    "Built only by `WorkerSteps.open_step_session` or its attached twin, which are the only places the fence "
    "comes from — the\nowner off the worker that won the claim, or nothing at all for an executor,\nwhose "
    "scheduler supplies both halves from the dispatch it recorded. Never off\nthe queue handle the worker was "
    "started from.\n\nThe lock inside exists so the object may be shared between threads, not for\nconcurrency: "
    "a session belongs to one attempt on one\nthread.";
constexpr const char* kDecisionDoc =
    "What `begin_run` decided, and the token `commit_run` needs back.\n\nThe pending step is kept inside rather "
    "than handed to Python as a `(seq,\nkey)` pair a caller could invent: the position is the core's to assign, "
    "and\nstorage refuses a commit that does not match the rows it already holds.";
constexpr const char* kOutcomeDoc =
    "Outcome of a sleep, as the shell sees it.\n\n`elapsed` means the deadline had already passed and the attempt "
    "carries on;\notherwise the job is `Pending` at `wake_at` and the task body must unwind\nnow — anything it does "
    "past this point runs unclaimed and runs again on\nwake.";

const ParameterList kBeginRun{"StepSession", "begin_run", {"name", "key"}, 1};
const ParameterList kCommitRun{"StepSession", "commit_run", {"decision", "encoded"}, 2};
const ParameterList kSleepFor{"StepSession", "sleep_for", {"duration_ms", "name", "key"}, 1};
const ParameterList kSleepUntil{"StepSession", "sleep_until", {"wake_at", "name", "key"}, 1};
const ParameterList kIdempotencyKey{"StepSession", "idempotency_key", {"step_key"}, 1};
// The class name is null because this is a module-level function.
const ParameterList kDeriveStepKey{nullptr, "derive_step_key", {"name", "key", "occurrence"}, 1};

std::string type_name_of(pyb::handle value) { return pyb::str(pyb::type::handle_of(value).attr("__name__")); }

// Raises first and catches its own exception so that the parameter note can be attached to the
// live Python error; the bare throw then passes on that same error. A str given as the decision
// yields "'str' object is not an instance of 'StepDecision'".
[[noreturn]] void not_instance(pyb::handle value, const char* expected, const char* parameter) {
    try {
        raise_type_error(fmt::format("'{}' object is not an instance of '{}'", type_name_of(value), expected));
    } catch (pyb::error_already_set& e) {
        add_parameter_note(e, parameter);
        throw;
    }
}

// Runs `op` on the session with the interpreter lock released and the session's mutex held; an
// error result is raised as its step error once the lock is back.
template <class Op>
auto with_session(StepSession& self, Op op) -> typename std::invoke_result_t<Op, step::StepSessionState&>::value_type {
    using R = std::invoke_result_t<Op, step::StepSessionState&>;
    // Declared outside the locked block so the outcome survives it. Every path through the block
    // fills it, which the dereference below relies on.
    std::optional<R> result;
    {
        // The order of these two guards matters. Waiting for the mutex with the interpreter lock
        // held could deadlock against a relay commit, which owns the mutex and waits for that
        // lock. Destruction runs in reverse, so the mutex is also given up before the interpreter
        // lock is taken back.
        GilRelease released;
        std::lock_guard<std::mutex> guard(self.cell->mutex);
        // Nothing here clears the flag, so once set, later calls through with_session on this
        // session fail without running their operation.
        if (self.cell->poisoned) {
            result.emplace(fail(QueueError::Other{"step session is poisoned"}));
        } else {
            try {
                result.emplace(op(self.cell->state));
            } catch (...) {
                // An exception may have left the state half changed, so the session is closed to
                // further use and the exception's own text is replaced by the poisoned error. An
                // operation that returns an error Result does not come this way and leaves the
                // session usable.
                self.cell->poisoned = true;
                result.emplace(fail(QueueError::Other{"step session is poisoned"}));
            }
        }
    }
    // Raising waits until the block has ended, because creating a Python exception needs the
    // interpreter lock.
    if (!*result) raise_step_error(result->error());
    if constexpr (!std::is_void_v<typename R::value_type>) return std::move(**result);
}

// Joins the two parts as they are: run key "r1" and step key "charge#0" give "r1:charge#0". As the
// run key is the id of the job's first run, a retry that reaches the same step gets the same
// value.
std::string idempotency_key(const step::StepSessionState& state, std::string_view step_key) {
    return fmt::format("{}:{}", state.run_key, step_key);
}

pyb::object add_session(pyb::module_& module) {
    auto cls = make_class<StepSession>(module, "StepSession", kSessionDoc, ModuleName::Kestro);
    def_method(cls, kBeginRun, "begin_run($self, name, key=None)\n--\n\nBegin a run step: replay it or hand out a new position.",
               [](StepSession& self, const Frame& f) {
                   auto name = f.get<std::string>(0);
                   auto key = f.opt<std::string>(1);
                   // This lambda runs without the interpreter lock, so it builds a plain C++
                   // StepDecision. The conversion to a Python object happens after with_session
                   // has returned.
                   auto decision = with_session(self, [&](step::StepSessionState& s) -> Result<StepDecision> {
                       auto b = step::sequence::begin_run(s.sequence, name, key);
                       if (!b) return fail(std::move(b).error());
                       StepDecision d;
                       // A memoized step leaves pending empty, and commit_run relies on that to
                       // reject the decision. A fresh step keeps the whole pending step, including
                       // the position it was given, for the later commit.
                       if (auto* m = std::get_if<step::Memoized>(&*b)) {
                           d.step_key = m->step_key;
                           d.memoized = std::move(m->result);
                       } else {
                           d.pending = std::get<step::Fresh>(*b).step;
                           d.step_key = d.pending->step_key;
                       }
                       // Must follow both branches, since each of them sets the step key that this
                       // value is built from.
                       d.idempotency_key = idempotency_key(s, d.step_key);
                       return d;
                   });
                   return pyb::cast(std::move(decision));
               });
    def_method(cls, kCommitRun, "commit_run($self, decision, encoded)\n--\n\nRecord a new run step's result.",
               [](StepSession& self, const Frame& f) {
                   pyb::handle decision = f.slot(0);
                   // Both argument types are checked before the decision's content, so a wrong
                   // type gives TypeError even when the decision is also memoized. The bytes check
                   // accepts bytes and its subclasses but not bytearray.
                   if (!pyb::isinstance<StepDecision>(decision)) not_instance(decision, "StepDecision", "decision");
                   pyb::handle encoded = f.slot(1);
                   if (!PyBytes_Check(encoded.ptr())) not_instance(encoded, "PyBytes", "encoded");
                   const auto& d = decision.cast<const StepDecision&>();
                   if (!d.pending) raise(PyExc_RuntimeError, "commit_run was given a memoized decision, which has nothing to commit");
                   // Copied while the interpreter lock is held, because with_session drops it and
                   // the decision is an object Python code can still reach. The decision keeps its
                   // own pending step, so passing it to commit_run a second time gets this far
                   // again and leaves the answer to the step core.
                   step::PendingStep pending = *d.pending;
                   Bytes result = f.get<Bytes>(1);
                   with_session(self, [&](step::StepSessionState& s) -> Result<void> {
                       auto r = step::session::commit_run_step(s, pending, std::move(result));
                       if (!r) return fail(std::move(r).error());
                       return {};
                   });
               });
    // Shared by both sleep methods. The current time is a parameter so that a deadline computed
    // from a clock reading is committed with that same reading, not a later one.
    auto sleep = [](StepSession& self, std::int64_t wake_at, std::int64_t now, std::optional<std::string> name,
                    std::optional<std::string> key) {
        auto outcome = with_session(self, [&](step::StepSessionState& s) {
            return step::session::commit_sleep_step(s, name, key, wake_at, now);
        });
        return StepSleepOutcome::new_py_object(outcome);
    };
    def_method(cls, kSleepFor, "sleep_for($self, duration_ms, name=None, key=None)\n--\n\nCommit a durable sleep of `duration_ms`.",
               [sleep](StepSession& self, const Frame& f) {
                   const auto duration = f.get<std::int64_t>(0);
                   auto name = f.opt<std::string>(1);
                   auto key = f.opt<std::string>(2);
                   const std::int64_t now = now_ms();
                   std::int64_t wake_at = 0;
                   // With now at 1700000000000, a duration of 5000 gives 1700000005000. A sum
                   // beyond 64 bits is held at the maximum, where wrapping would produce a
                   // deadline in the distant past. A negative duration is not rejected here and
                   // gives a deadline before now.
                   if (__builtin_add_overflow(now, duration, &wake_at)) wake_at = std::numeric_limits<std::int64_t>::max();
                   return sleep(self, wake_at, now, std::move(name), std::move(key));
               });
    def_method(cls, kSleepUntil, "sleep_until($self, wake_at, name=None, key=None)\n--\n\nCommit a durable sleep until `wake_at` (Unix ms).",
               [sleep](StepSession& self, const Frame& f) {
                   const auto wake_at = f.get<std::int64_t>(0);
                   auto name = f.opt<std::string>(1);
                   auto key = f.opt<std::string>(2);
                   // The deadline is passed on unchanged, even when it is already past.
                   return sleep(self, wake_at, now_ms(), std::move(name), std::move(key));
               });
    def_method(cls, kIdempotencyKey, "idempotency_key($self, step_key)\n--\n\nThe run key and `step_key`, joined by ':'.",
               [](StepSession& self, const Frame& f) {
                   auto key = f.get<std::string>(0);
                   // Goes through with_session although it only reads the run key, so it waits for
                   // a running operation and fails on a poisoned session. The step key is not
                   // checked against the steps recorded.
                   return with_session(self, [&](step::StepSessionState& s) -> Result<std::string> {
                       return idempotency_key(s, key);
                   });
               });
    def_noargs(cls, "run_key", "run_key($self)\n--\n\nThe id of the job's first run.", [](StepSession& self) {
        return with_session(self, [](step::StepSessionState& s) -> Result<std::string> { return s.run_key; });
    });
    def_noargs(cls, "finish", "finish($self)\n--\n\nWarn about recorded steps this attempt never reached.",
               [](StepSession& self) {
                   // A relay commit holds the session's mutex while it waits for the interpreter lock,
                   // so the lock is let go before waiting for the mutex; the warning takes it back itself.
                   GilRelease released;
                   std::lock_guard<std::mutex> guard(self.cell->mutex);
                   // A poisoned session is skipped silently here, unlike in the other methods,
                   // which raise.
                   if (!self.cell->poisoned) step::session::finish_attempt(self.cell->state);
               });
    return cls;
}

pyb::object add_decision(pyb::module_& module) {
    auto cls = make_class<StepDecision>(module, "StepDecision", kDecisionDoc, ModuleName::Kestro);
    // The pending step gets no Python attribute; commit_run reads it straight from the C++ object.
    def_readonly(cls, "step_key", "", [](const StepDecision& d) { return d.step_key; });
    def_readonly(cls, "idempotency_key", "", [](const StepDecision& d) { return d.idempotency_key; });
    def_readonly(cls, "memoized", "", [](const StepDecision& d) -> pyb::object {
        // None means there is no recorded result. A recorded result of zero length still comes
        // back as bytes, so callers should compare with None and not test for truth.
        if (!d.memoized) return pyb::none();
        return bytes_object(*d.memoized);
    });
    return cls;
}

pyb::object add_outcome(pyb::module_& module) {
    auto cls = make_class<StepSleepOutcome>(module, "StepSleepOutcome", kOutcomeDoc, ModuleName::Kestro);
    def_readonly(cls, "elapsed", "", [](const StepSleepOutcome& o) { return o.elapsed; });
    def_readonly(cls, "step_key", "", [](const StepSleepOutcome& o) { return o.step_key; });
    def_readonly(cls, "wake_at", "", [](const StepSleepOutcome& o) { return o.wake_at; });
    return cls;
}

pyb::object add_derive_step_key(pyb::module_& module) {
    return def_function(module, kDeriveStepKey,
                        "derive_step_key(name, key=None, occurrence=0)\n--\n\nThe step key a session would use: "
                        "`name:key` with a key, else `name#occurrence`.",
                        [](const Frame& f) {
                            auto name = f.get<std::string>(0);
                            auto key = f.opt<std::string>(1);
                            const auto occurrence = f.get<std::uint32_t>(2, 0);
                            // A key takes precedence and the occurrence is then ignored: "charge"
                            // with key "42" gives "charge:42", while "charge" without a key and
                            // with occurrence 2 gives "charge#2".
                            auto derived =
                                key ? step::key::derive_keyed(name, *key) : step::unkeyed_step_key(name, occurrence);
                            if (!derived) raise_step_error(derived.error());
                            return *derived;
                        });
}

MemberRegistration reg_session(Member::StepSession, "StepSession", add_session);
MemberRegistration reg_decision(Member::StepDecision, "StepDecision", add_decision);
MemberRegistration reg_outcome(Member::StepSleepOutcome, "StepSleepOutcome", add_outcome);
MemberRegistration reg_derive(Member::DeriveStepKey, "derive_step_key", add_derive_step_key);

}  // namespace

// The cell lives on the heap because a mutex cannot be moved, while the StepSession around it is
// moved into its Python object. The state is filled in before anyone else can see the cell, so no
// locking is needed.
pyb::object StepSession::new_py_object(step::StepSessionState state) {
    StepSession s;
    s.cell = std::make_shared<SessionCell>();
    s.cell->state = std::move(state);
    return pyb::cast(std::move(s));
}

pyb::object StepSleepOutcome::new_py_object(const step::StepSleepOutcome& outcome) {
    StepSleepOutcome o;
    o.step_key = outcome.step_key;
    o.wake_at = outcome.wake_at;
    o.elapsed = outcome.elapsed;
    return pyb::cast(std::move(o));
}

}  // namespace kestro::py
