// enqueue and enqueue_batch: Python arguments to NewJob requests, with the queue's defaults filled
// and every time converted to milliseconds before anything is stored.
#include "core/util/clock.hpp"
#include "python/py_job.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/time_args.hpp"

namespace kestro::py {
namespace {

// The position of a name here is the slot number that enqueue passes to f.get, f.opt and f.slot:
// "payload" is slot 1 and "debounce_max_pending" is slot 17. A name inserted in the middle shifts
// all later slots, so the indices in enqueue and the signature text must change with it. The
// trailing 2 is how many leading arguments are required.
const ParameterList kEnqueue{"PyQueue",
                             "enqueue",
                             {"task_name", "payload", "queue", "priority", "delay_seconds", "max_retries", "timeout",
                              "unique_key", "metadata", "notes", "depends_on", "expires", "result_ttl",
                              "debounce_key", "debounce_window_ms", "debounce_max_wait_ms",
                              "debounce_replace_payload", "debounce_max_pending"},
                             2};

// Slots 0 to 11 of enqueue_batch. The order is not that of kEnqueue: delays are slot 6 here but
// slot 4 there. Dependencies and debouncing have no batch form.
const ParameterList kEnqueueBatch{"PyQueue",
                                  "enqueue_batch",
                                  {"task_names", "payloads", "queues", "priorities", "max_retries_list", "timeouts",
                                   "delay_seconds_list", "unique_keys", "metadata_list", "notes_list", "expires_list",
                                   "result_ttl_list"},
                                  2};

// A bytes payload is lent to the store rather than copied: it cannot change, and the call's arguments
// keep it alive while the store writes it without the GIL. Other byte sequences are copied.
std::optional<std::span<const std::uint8_t>> lendable(pyb::handle payload) {
    // bytearray, memoryview and the like fail this test and yield nullopt, which sends the caller
    // down the copying path. An empty bytes object still yields a present, zero-length span, so
    // test the optional and not the size.
    if (!PyBytes_Check(payload.ptr())) return std::nullopt;
    // The span points into the object's own buffer and holds no reference, so it is valid only
    // while something else keeps the object alive.
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(payload.ptr())),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(payload.ptr())));
}

// The handle of a job just enqueued from a lent payload: its payload is the caller's own bytes object.
pyb::object new_job_handle(Job&& job, pyb::handle lent) {
    PyJob handle = PyJob::from_job(std::move(job));
    // Borrowing adds a reference of the handle's own, so the bytes outlive the call's argument
    // frame. It touches a reference count and therefore needs the GIL.
    handle.payload_object = pyb::reinterpret_borrow<pyb::object>(lent);
    return PyJob::new_py_object(std::move(handle));
}

pyb::object enqueue(PyQueue& q, const Frame& f) {
    auto task_name = f.get<std::string>(0);
    const auto lent = lendable(f.slot(1));
    // With a lent payload the owned copy stays empty and the bytes travel through job.lent_payload
    // instead.
    auto payload = lent ? Bytes{} : f.get<Bytes>(1);
    auto queue = f.get<std::string>(2, "default");
    auto priority = f.opt<std::int32_t>(3);
    auto delay_seconds = f.opt<double>(4);
    auto max_retries = f.opt<std::int32_t>(5);
    auto timeout = f.opt<std::int64_t>(6);
    auto unique_key = f.opt<std::string>(7);
    auto metadata = f.opt<std::string>(8);
    auto notes = f.opt<std::string>(9);
    auto depends_on = f.opt<std::vector<std::string>>(10);
    auto expires = f.opt<double>(11);
    auto result_ttl = f.opt<std::int64_t>(12);
    auto debounce_key = f.opt<std::string>(13);
    auto debounce_window_ms = f.opt<std::int64_t>(14);
    auto debounce_max_wait_ms = f.opt<std::int64_t>(15);
    auto debounce_replace_payload = f.get<bool>(16, false);
    auto debounce_max_pending = f.opt<std::int64_t>(17);

    // This tests presence, not value: a window of 0 or an empty key still counts as supplied. With
    // all three given the enqueue is debounced, with none it is ordinary, and one or two of them
    // is an error.
    const bool debounced = debounce_key && debounce_window_ms && debounce_max_wait_ms;
    // A missing maximum wait would leave a debounce window open for ever.
    if (!debounced && (debounce_key || debounce_window_ms || debounce_max_wait_ms))
        raise_value_error("debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together");
    // An explicit debounce_replace_payload=False cannot be told from an omitted one and passes,
    // while any debounce_max_pending, even 0, is refused without the three main arguments.
    if (!debounced && (debounce_replace_payload || debounce_max_pending))
        raise_value_error(
            "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
            "debounce_max_wait_ms");

    // The clock is read once so that the schedule and the expiry are measured from the same
    // instant.
    const std::int64_t now = now_ms();
    NewJob job;
    job.scheduled_at = delay_seconds ? checked_offset(now, *delay_seconds, "delay_seconds", true) : now;
    if (expires) job.expires_at = checked_offset(now, *expires, "expires", true);
    // When absent, this field and expires_at keep whatever NewJob starts with; the queue has no
    // default for either.
    if (result_ttl) job.result_ttl_ms = times_1000(*result_ttl, "result_ttl too large, would overflow");
    // The queue's default timeout is in seconds like the argument, and both take the same
    // conversion: 30 becomes 30000.
    job.timeout_ms = times_1000(timeout.value_or(q.default_timeout), "timeout too large, would overflow");
    job.task_name = std::move(task_name);
    job.queue = std::move(queue);
    job.payload = std::move(payload);
    job.lent_payload = lent;
    job.priority = priority.value_or(q.default_priority);
    job.max_retries = max_retries.value_or(q.default_retry);
    job.unique_key = std::move(unique_key);
    job.metadata = std::move(metadata);
    job.notes = std::move(notes);
    if (depends_on) job.depends_on = std::move(*depends_on);
    job.namespace_ = q.namespace_;
    job.debounce_key = std::move(debounce_key);

    // A unique or debounced enqueue may answer with another job, so only a plain one's answer is
    // known to be the lent payload's job (the others copy a lent payload once, into the job).
    const bool plain = !debounced && !job.unique_key;
    // Everything the lambda uses is already a C++ value, apart from the lent bytes, which the
    // call's arguments keep alive. The job is moved away inside, which is why plain is worked out
    // beforehand: job.unique_key can't be relied on afterwards.
    Result<Job> stored = without_gil([&]() -> Result<Job> {
        // Debouncing is tested first, so a job with both kinds of key goes to enqueue_debounced
        // and carries its unique_key along as a field.
        if (debounced) {
            DebounceOptions debounce{*debounce_window_ms, *debounce_max_wait_ms, debounce_replace_payload,
                              debounce_max_pending};
            return q.storage.enqueue_debounced(std::move(job), debounce);
        }
        if (job.unique_key) return q.storage.enqueue_unique(std::move(job));
        return q.storage.enqueue(std::move(job));
    });
    if (plain && lent) return new_job_handle(unwrap(std::move(stored)), f.slot(1));
    return PyJob::new_py_object(PyJob::from_job(unwrap(std::move(stored))));
}

// Reads entry i of an optional per-job list. A missing list, a list that ends before i and a None
// entry all give nullopt, so the caller applies one default for the three cases. With
// priorities=[5] and three tasks, job 0 gets 5 and jobs 1 and 2 get the queue's default.
template <class T>
std::optional<T> item(const std::optional<std::vector<std::optional<T>>>& list, std::size_t i) {
    if (!list || i >= list->size()) return std::nullopt;
    return (*list)[i];
}

pyb::object enqueue_batch(PyQueue& q, const Frame& f) {
    auto task_names = f.get<std::vector<std::string>>(0);
    // A list or tuple of bytes is lent, each item held here: another thread may empty the caller's
    // list while the store writes without the GIL.
    pyb::list lent_items;
    PyObject* payloads_arg = f.slot(1).ptr();
    bool lend = PyList_Check(payloads_arg) || PyTuple_Check(payloads_arg);
    if (lend) {
        // PySequence_List builds a new list holding its own reference to each item, and
        // reinterpret_steal takes over that new reference. A tuple becomes a list too, so
        // PyList_GET_ITEM works below for both argument types.
        lent_items = pyb::reinterpret_steal<pyb::list>(PySequence_List(payloads_arg));
        if (!lent_items) throw pyb::error_already_set();
        // One item that isn't bytes turns lending off for the whole batch, and all payloads are
        // then converted by copy. An empty list leaves lending on, with nothing to lend.
        for (pyb::handle item : lent_items) lend = lend && PyBytes_Check(item.ptr());
    }
    // When lending, these are empty placeholders, one per item, so the length check and the loop
    // work the same way on both paths.
    auto payloads = lend ? std::vector<Bytes>(lent_items.size()) : f.get<std::vector<Bytes>>(1);
    auto queues = f.opt<std::vector<std::optional<std::string>>>(2);
    auto priorities = f.opt<std::vector<std::optional<std::int32_t>>>(3);
    auto max_retries_list = f.opt<std::vector<std::optional<std::int32_t>>>(4);
    auto timeouts = f.opt<std::vector<std::optional<std::int64_t>>>(5);
    auto delay_seconds_list = f.opt<std::vector<std::optional<double>>>(6);
    auto unique_keys = f.opt<std::vector<std::optional<std::string>>>(7);
    auto metadata_list = f.opt<std::vector<std::optional<std::string>>>(8);
    auto notes_list = f.opt<std::vector<std::optional<std::string>>>(9);
    auto expires_list = f.opt<std::vector<std::optional<double>>>(10);
    auto result_ttl_list = f.opt<std::vector<std::optional<std::int64_t>>>(11);

    // Only the two required lists must agree in length. The optional ones may be shorter, which
    // means defaults for the rest, or longer, in which case the extra entries are never read.
    if (task_names.size() != payloads.size()) raise_value_error("task_names and payloads must have the same length");

    // One clock reading serves the whole batch, so jobs without a delay all get the same
    // scheduled_at.
    const std::int64_t now = now_ms();
    std::vector<NewJob> jobs;
    jobs.reserve(task_names.size());
    for (std::size_t i = 0; i < task_names.size(); ++i) {
        NewJob job;
        job.task_name = std::move(task_names[i]);
        job.payload = std::move(payloads[i]);
        // PyList_GET_ITEM does no bounds check. The index is in range because payloads was sized
        // from lent_items and its length was compared with task_names above.
        if (lend) job.lent_payload = lendable(PyList_GET_ITEM(lent_items.ptr(), static_cast<Py_ssize_t>(i)));
        job.queue = item(queues, i).value_or("default");
        job.priority = item(priorities, i).value_or(q.default_priority);
        job.max_retries = item(max_retries_list, i).value_or(q.default_retry);
        // The timeout uses the same checked conversion as enqueue, so one overflowing entry raises
        // before any job of the batch reaches the store.
        job.timeout_ms =
            times_1000(item(timeouts, i).value_or(q.default_timeout), "timeout too large, would overflow");
        // A delay for which lenient_offset gives no value falls back to now, whereas an expiry
        // without one stays unset.
        job.scheduled_at = lenient_offset(now, item(delay_seconds_list, i)).value_or(now);
        job.expires_at = lenient_offset(now, item(expires_list, i));
        if (auto ttl = item(result_ttl_list, i)) job.result_ttl_ms = saturating_times_1000(*ttl);
        job.unique_key = item(unique_keys, i);
        job.metadata = item(metadata_list, i);
        job.notes = item(notes_list, i);
        job.namespace_ = q.namespace_;
        jobs.push_back(std::move(job));
    }
    // The vector is moved into a single storage call. lent_items stays in scope throughout, which
    // keeps the lent spans valid while the GIL is released.
    auto stored = unwrap(without_gil([&] { return q.storage.enqueue_batch(std::move(jobs)); }));
    // On the copying path there are no caller objects to attach, so the handles are built from the
    // stored jobs alone.
    if (!lend) return py_job_list(std::move(stored));
    pyb::list out;
    for (std::size_t i = 0; i < stored.size(); ++i)
        out.append(new_job_handle(std::move(stored[i]), PyList_GET_ITEM(lent_items.ptr(), static_cast<Py_ssize_t>(i))));
    return out;
}

// The text before "--" in each docstring follows CPython's convention for a signature that inspect
// can read. It only documents the defaults; the values applied come from the f.get calls and
// value_or in the functions, so keep the two in step.
MethodBlock<PyQueue> enqueue_methods([](PyClass<PyQueue>& cls) {
    def_method(cls, kEnqueue,
               "enqueue($self, task_name, payload, queue=\"default\", priority=None, delay_seconds=None, "
               "max_retries=None, timeout=None, unique_key=None, metadata=None, notes=None, depends_on=None, "
               "expires=None, result_ttl=None, debounce_key=None, debounce_window_ms=None, "
               "debounce_max_wait_ms=None, debounce_replace_payload=False, debounce_max_pending=None)\n--\n\n"
               "Store one job and return its handle.",
               enqueue);
    def_method(cls, kEnqueueBatch,
               "enqueue_batch($self, task_names, payloads, queues=None, priorities=None, max_retries_list=None, "
               "timeouts=None, delay_seconds_list=None, unique_keys=None, metadata_list=None, notes_list=None, "
               "expires_list=None, result_ttl_list=None)\n--\n\nStore several jobs in one storage call and return "
               "their handles.",
               enqueue_batch);
});

}  // namespace
}  // namespace kestro::py
