// AttachedSteps: durable steps of a job run for an attached scheduler, which holds the claim and the
// database. Recorded steps come from the snapshot that rode in front of the job frame; commits go
// to the caller's relay object, which carries them to the scheduler and returns its answer.
#include <fmt/format.h>

#include <memory>

#include "core/protocol/messages.hpp"
#include "core/protocol/step_snapshot.hpp"
#include "python/py_steps.hpp"
#include "python/registry.hpp"
#include "python/step_errors.hpp"

namespace kestro::py {

namespace {

// Lets a job use durable steps in a process that has neither the claim nor the database. An
// AttachedSteps is built from the dispatch frame, the snapshot and the relay; opening a session
// checks the job and attempt, then loads session state through a RelayStepStore. That store
// answers reads from the snapshot and sends commits to the relay, whose reply is read into a
// RelayAnswer. Commits made by a session arrive with its mutex held and the interpreter lock
// released, so the lock order is mutex first, interpreter lock second.
struct AttachedSteps {
    BorrowFlag borrow;
    Job job;
    pyb::object relay;
    std::shared_ptr<const Bytes> snapshot;
    bool supported = false;
};

// A step_ack's fields as the relay returned them.
struct RelayAnswer {
    bool ok = false;
    bool already = false;
    std::optional<std::int64_t> wake_at;
    std::optional<std::string> error;
    std::optional<StepFailureKind> failure;
};

// Needs the interpreter lock. Taking the text from the exception's value leaves out the type name
// and traceback.
std::string exception_text(pyb::error_already_set& e) {
    std::string text = pyb::str(e.value());
    return text;
}

// Missing keys, failing lookups and None are absent; a present value must convert.
template <class T>
Result<std::optional<T>> answer_member(pyb::handle answer, const char* key) {
    pyb::object value;
    try {
        // Indexing gives a lazy accessor, and the lookup itself happens in this assignment, which
        // is why the assignment must be inside the try.
        value = answer[pyb::str(key)];
    } catch (pyb::error_already_set&) {
        return std::optional<T>{};
    }
    if (value.is_none()) return std::optional<T>{};
    try {
        return std::optional<T>{Convert<T>::from(value)};
    } catch (pyb::error_already_set& e) {
        std::string type = pyb::str(e.type().attr("__name__"));
        // Handed back as an error Result because an exception leaving a session operation would be
        // caught by with_session and poison the session.
        return fail(QueueError::Other{
            fmt::format("the executor returned an unreadable step ack: {}: {}", type, exception_text(e))});
    }
}

Result<RelayAnswer> commit_through_relay(const pyb::object& relay, const std::string& job_id, std::int32_t seq,
                                         const std::string& step_key, StepKind kind,
                                         std::optional<std::int64_t> wake_at, const Bytes& result) {
    // The session operation calling this has released the interpreter lock. The guard is declared
    // before every Python object here, so those objects drop their references while the lock is
    // still held.
    pyb::gil_scoped_acquire gil;
    pyb::object answer;
    try {
        // A run step has no deadline and sends None in this position; a sleep step sends its wake
        // time as an int.
        pyb::object wake = wake_at ? pyb::object(pyb::int_(*wake_at)) : pyb::object(pyb::none());
        answer = relay.attr("commit")(job_id, seq, step_key, std::string(step_kind_name(kind)), wake,
                                      bytes_object(result));
    } catch (pyb::error_already_set& e) {
        return fail(QueueError::Other{fmt::format("step '{}' of job {} could not be committed through the executor: {}",
                                                  step_key, job_id, exception_text(e))});
    }
    RelayAnswer out;
    auto ok = answer_member<bool>(answer, "ok");
    if (!ok) return fail(std::move(ok).error());
    // An answer without "ok" counts as a refusal, so a commit is never taken as done unless the
    // relay says so. The fields are read in turn, and the first unreadable one ends the call with
    // an error.
    out.ok = ok->value_or(false);
    auto already = answer_member<bool>(answer, "already");
    if (!already) return fail(std::move(already).error());
    out.already = already->value_or(false);
    auto wake = answer_member<std::int64_t>(answer, "wake_at");
    if (!wake) return fail(std::move(wake).error());
    out.wake_at = *wake;
    auto error = answer_member<std::string>(answer, "error");
    if (!error) return fail(std::move(error).error());
    out.error = *error;
    auto failure = answer_member<std::string>(answer, "failure");
    if (!failure) return fail(std::move(failure).error());
    // A failure name that is not recognised leaves the field empty, and refusal then treats it as
    // Retryable.
    if (*failure)
        if (auto kind_of = step_failure_kind_from_name(**failure)) out.failure = *kind_of;
    return out;
}

class RelayStepStore final : public step::StepStore {
public:
    RelayStepStore(pyb::object relay, std::shared_ptr<const Bytes> snapshot)
        : relay_(std::move(relay)), snapshot_(std::move(snapshot)) {}
    ~RelayStepStore() override {
        // The session may be released on a thread that does not hold the interpreter lock.
        pyb::gil_scoped_acquire gil;
        // The reference has to be dropped in the destructor body. Left to the member's own
        // destructor, it would go after the guard had already given the interpreter lock back.
        relay_ = pyb::object();
    }

    // Can be a constant because open_step_session turns away an unsupported scheduler before it
    // creates a store.
    bool supports_steps() const override { return true; }

    Result<std::vector<step::StepRecord>> load_steps(const std::string& job_id,
                                                     const std::optional<std::string>&) override {
        // An empty snapshot means no recorded steps and is not passed to the decoder.
        if (snapshot_->empty()) return std::vector<step::StepRecord>{};
        return protocol::read_step_snapshot(job_id, *snapshot_);
    }

    // The limits and the last argument are unnamed because the relay's commit call has no place
    // for them.
    Result<bool> commit_run(const step::StepCommitRequest& request, const step::StepLimits&,
                            const std::optional<std::string>&) override {
        // A request without a result is sent as empty bytes, so the relay gets a bytes object
        // either way.
        auto answer = commit_through_relay(relay_, request.job_id, request.seq, request.step_key, StepKind::Run,
                                           std::nullopt, request.result.value_or(Bytes{}));
        if (!answer) return fail(std::move(answer).error());
        if (!answer->ok) return fail(refusal(request.job_id, *answer));
        return answer->already;
    }

    Result<step::SleepCommit> commit_sleep(const step::StepCommitRequest& request, std::int64_t wake_at,
                                           const step::StepLimits&, const std::optional<std::string>&) override {
        auto answer =
            commit_through_relay(relay_, request.job_id, request.seq, request.step_key, StepKind::Sleep, wake_at, {});
        if (!answer) return fail(std::move(answer).error());
        if (!answer->ok) return fail(refusal(request.job_id, *answer));
        // The deadline comes from the answer, not the request. If this attempt asks for 9000 and
        // the answer says 5000, the session gets 5000. An acknowledgement without one is an error,
        // since the requested time cannot stand in for it.
        if (!answer->wake_at)
            return fail(QueueError::Other{
                fmt::format("the sleep of job {} was acknowledged without a deadline", request.job_id)});
        return step::SleepCommit{answer->already, *answer->wake_at};
    }

private:
    static QueueError refusal(const std::string& job_id, const RelayAnswer& a) {
        return step_commit_refused_error(job_id, a.error, a.failure.value_or(StepFailureKind::Retryable));
    }

    pyb::object relay_;
    std::shared_ptr<const Bytes> snapshot_;
};

constexpr const char* kAttachedStepsDoc =
    "AttachedSteps(relay, job_frame, snapshot, supported)\n--\n\n"
    "The channel one attached job opens its durable steps over.\n\n"
    "The twin of `WorkerSteps` for the\ndeployment where this process holds no claim and no database. Built per "
    "job,\nbecause everything it needs — the job the frame described, and the snapshot\nthat rode in front of it — "
    "arrives with the dispatch.";

constexpr const char* kAttachedStepsOpenDoc =
    "open_step_session($self, job_id, attempt)\n--\n\n"
    "Open the durable-step session for one attempt of `job_id`.\n\n"
    "Both arguments are checked against the dispatch frame, as the storage-backed\ntwin re-reads the job row: a "
    "session opened for the wrong job or a superseded\nattempt would write into a sequence that is not its own.";

const ParameterList kAttachedStepsConstructor{
    "AttachedSteps", "__new__", {"relay", "job_frame", "snapshot", "supported"}, 4};
const ParameterList kAttachedStepsOpen{"AttachedSteps", "open_step_session", {"job_id", "attempt"}, 2};

pyb::object add_attached_steps_class(pyb::module_& module) {
    auto cls = make_class<AttachedSteps>(module, "AttachedSteps", kAttachedStepsDoc, ModuleName::Kestro);
    def_constructor(cls, kAttachedStepsConstructor, [](const Frame& f) {
        AttachedSteps a;
        a.relay = f.get<AnyObject>(0).value;
        const auto frame = f.get<std::string>(1);
        // Shared and const, so each store opened from this object reads the same bytes without
        // copying them, and either side may be destroyed first.
        a.snapshot = std::make_shared<const Bytes>(f.get<Bytes>(2));
        a.supported = f.get<bool>(3);
        auto message = protocol::decode_scheduler_message(frame);
        if (!message)
            raise_value_error(
                fmt::format("the dispatch frame could not be read back: {}", protocol::decode_error_text(message.error())));
        auto dispatched = protocol::job_from_frame(std::move(*message), {});
        // A frame can decode properly and still carry no job; it is refused here, so a constructed
        // object has a job to check against.
        if (!dispatched) raise_value_error("durable steps need the job's own dispatch frame, not a control frame");
        a.job = std::move(dispatched->job);
        return a;
    });
    def_method(cls, kAttachedStepsOpen, kAttachedStepsOpenDoc, [](AttachedSteps& self, const Frame& f) {
        const auto job_id = f.get<std::string>(0);
        const auto attempt = f.get<std::int32_t>(1);
        // Checked when a session is opened and not in the constructor, so a job that never uses
        // durable steps still runs under a scheduler without a step store.
        if (!self.supported)
            raise_step_error(QueueError::Other{fmt::format(
                "job {} uses durable steps, but the scheduler this executor is attached to offers no step store", job_id)});
        // Both values must match the dispatch. For a job dispatched with retry count 2, asking for
        // attempt 1 raises the claim-lost error before any store exists.
        if (job_id != self.job.id || attempt != self.job.retry_count)
            raise_step_error(QueueError::ExecutionClaimLost{
                fmt::format("job {} attempt {} is not the dispatch this executor is running (job {} attempt {})", job_id,
                            attempt, self.job.id, self.job.retry_count)});
        // Each call makes a new store over the same relay and snapshot. The relay reference is
        // copied here while the interpreter lock is still held.
        auto state = step::session::load_snapshot(std::make_unique<RelayStepStore>(self.relay, self.snapshot), self.job,
                                                  step::DEFAULT_STEP_LIMITS);
        if (!state) raise_step_error(state.error());
        return StepSession::new_py_object(std::move(*state));
    });
    return cls;
}

MemberRegistration attached_steps_registration(Member::AttachedSteps, "AttachedSteps", add_attached_steps_class);

}  // namespace

}  // namespace kestro::py
