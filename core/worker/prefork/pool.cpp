/*
 * Holds what outlives a single run of the pool: its fixed settings, the stop flags, the lease
 * table, the relays and the sender for cancels. The work itself is done by a PreforkRun, which
 * start() creates and which reads this state through its reference to the pool. Other threads
 * reach a run in progress only through the weak run_ pointer, while stop requests also reach it
 * through the atomic flags. Each replaceable pointer has its own mutex, held just long enough to
 * copy or swap it.
 */
#include "core/worker/prefork/pool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "core/worker/prefork/run.hpp"

namespace kestro::worker::prefork {

namespace {

std::string interpreter_from_env() {
    const char* value = std::getenv("KESTRO_PYTHON");
    if (!value) return "python";
    std::string text(value);
    // Only valid UTF-8 is taken; anything else falls back to the default.
    auto valid = [](const std::string& s) {
        std::size_t i = 0;
        while (i < s.size()) {
            auto c = static_cast<unsigned char>(s[i]);
            // The lead byte gives the sequence length: 0xC3 >> 5 is 0x6, so two bytes. A stray
            // continuation byte such as 0x80 matches no case and gives 0.
            std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
            // The length check also keeps the loop below from reading past the end of a string cut
            // off mid-character.
            if (n == 0 || i + n > s.size()) return false;
            for (std::size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
            i += n;
        }
        return true;
    };
    return valid(text) ? text : "python";
}

}  // namespace

// The reader compares this text with the lease in a child's answer character by character, so a
// change of alphabet or padding here would make it refuse answers.
std::string lease_text(const scheduler::EpochBytes& epoch) {
    // URL-safe Base64 without padding: 8 bytes give 11 characters.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve(11);
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto b : epoch) {
        // Old bits shifted out at the top have already been written; fewer than 6 are pending
        // here, so 32 bits are ample.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 0x3f];
        }
    }
    // 64 bits make ten full characters and leave 4 bits, which are moved up by 2 to fill the
    // eleventh.
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
    return out;
}

PreforkRun::PreforkRun(PreforkPool& pool, ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results)
    : pool_(pool),
      tables_(std::make_shared<PoolTables>(pool.children_)),
      dispatch_(std::move(dispatch)),
      results_(std::move(results)),
      starting_(pool.children_),
      first_start_(pool.children_, false),
      first_start_errors_(pool.children_),
      backoff_(pool.children_, std::chrono::milliseconds(0)),
      retry_at_(pool.children_) {
    greeters_.reserve(pool.children_);
    for (std::size_t i = 0; i < pool.children_; ++i) greeters_.push_back(std::make_unique<Greeter>());
    int wake[2];
    // Non-blocking, so a full pipe can't hold up whoever writes the wake-up.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_read_ = UniqueFd(wake[0]);
        wake_write_ = UniqueFd(wake[1]);
    }
    // The callback holds a plain pointer, so the pool must outlive every call made through the
    // tables.
    tables_->room_opened = [p = &pool] { p->room_opened(); };
}

// With 10 sent, 7 settled and 5 children free, 3 jobs are on their way and there is room for 2
// more.
std::uint64_t PreforkRun::room(std::uint64_t sent) const {
    if (stop_begun() || ending_.load(std::memory_order_acquire) || abandoned()) return 0;
    // The count of settled jobs is read first: a job put on a child meanwhile is then counted on its way
    // and on its child, and the room found is one short rather than one too many.
    const std::uint64_t settled = settled_.load(std::memory_order_acquire);
    // The caller's count may be older than the settled one; unsigned subtraction would then wrap
    // to a huge number.
    const std::uint64_t on_the_way = sent > settled ? sent - settled : 0;
    const std::uint64_t free = tables_->free_children();
    return free > on_the_way ? free - on_the_way : 0;
}

// A negative grace is taken as zero.
PreforkPool::PreforkPool(std::size_t children, std::string app_path, ChildInheritance inherit, bool offer_steps,
                         std::chrono::milliseconds shutdown_grace)
    : app_path_(std::move(app_path)),
      interpreter_(interpreter_from_env()),
      inherit_(std::move(inherit)),
      children_(children),
      offer_steps_(offer_steps),
      shutdown_grace_(std::max(shutdown_grace, std::chrono::milliseconds(0))) {}

// The returned task owns the run, and run_ only observes it: once the task is destroyed, room()
// gives 0 and stop_now() finds nothing to let go. The run refers back to the pool, which must
// therefore outlive the task.
scheduler::PoolTask PreforkPool::start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) {
    auto run = std::make_shared<PreforkRun>(*this, std::move(dispatch), std::move(results));
    {
        std::lock_guard lock(run_mutex_);
        run_ = run;
    }
    return [run] {
        run->run();
        run->keep_unstarted();
    };
}

std::optional<std::uint64_t> PreforkPool::room(std::uint64_t sent) const {
    std::shared_ptr<PreforkRun> run;
    {
        std::lock_guard lock(run_mutex_);
        run = run_.lock();
    }
    return run ? run->room(sent) : 0;
}

std::optional<std::string> PreforkPool::start_failure() const {
    std::lock_guard lock(start_failure_mutex_);
    return start_failure_;
}

void PreforkPool::request_stop() {
    // Set before the gate is taken: the other way round, a start could slip in between the two.
    stop_requested_.store(true, std::memory_order_release);
    // A start in progress ends before the gate is had; every later one sees the flag.
    std::lock_guard wait_out(start_gate_);
}

void PreforkPool::stop_now() {
    std::shared_ptr<PreforkRun> run;
    {
        // Under the lock that start() registers a run under: a run either sees the flag as it begins or
        // is reached here.
        std::lock_guard lock(run_mutex_);
        stop_requested_.store(true, std::memory_order_release);
        stop_now_.store(true, std::memory_order_release);
        run = run_.lock();
    }
    // Called after run_mutex_ is released, so room() isn't held up meanwhile; the local pointer
    // keeps the run alive.
    if (run) run->let_go();
}

// Best effort: without a sender the request is dropped silently, and a full channel drops it with
// a warning rather than blocking the caller.
void PreforkPool::cancel(const std::string& job_id) {
    std::lock_guard lock(cancel_mutex_);
    if (!cancel_sender_) return;
    auto sent = cancel_sender_->try_send(job_id);
    if (!sent && sent.error().reason == SendError::Full)
        LOG_WARN(kPoolTarget, "[kestro] prefork cancel channel full, dropping cancel for {}", job_id);
}

void PreforkPool::set_shared(std::shared_ptr<scheduler::LeaseTable> leases) {
    std::lock_guard lock(lease_mutex_);
    leases_ = std::move(leases);
}

// The copy keeps the table alive if set_shared() replaces it meanwhile. A reader thread keeps the
// table it was given at its start.
std::shared_ptr<scheduler::LeaseTable> PreforkPool::leases() const {
    std::lock_guard lock(lease_mutex_);
    return leases_;
}

void PreforkPool::set_side_relay(std::shared_ptr<SideRelay> relay) {
    std::lock_guard lock(side_relay_mutex_);
    side_relay_ = std::move(relay);
}

void PreforkPool::set_step_relay(std::shared_ptr<StepRelay> relay) {
    std::lock_guard lock(step_relay_mutex_);
    step_relay_ = std::move(relay);
}

// Readers ask again for each message, so a new relay applies from the next one; with none set,
// progress and task logs are dropped.
std::shared_ptr<SideRelay> PreforkPool::side_relay() const {
    std::lock_guard lock(side_relay_mutex_);
    return side_relay_;
}

// Without a relay, a step commit is answered with a refusal, so the child still gets its reply.
std::shared_ptr<StepRelay> PreforkPool::step_relay() const {
    std::lock_guard lock(step_relay_mutex_);
    return step_relay_;
}

}  // namespace kestro::worker::prefork
