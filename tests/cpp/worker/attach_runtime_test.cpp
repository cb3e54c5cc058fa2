// The attached executor's threads against a scheduler written here: admission, outcomes with their
// leases, cancels, heartbeats, drain and shutdown, step commits, and the side channel.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/protocol/step_snapshot.hpp"
#include "core/worker/executor_shared.hpp"
#include "tests/cpp/support/test_env.hpp"
#include "tests/cpp/worker/attach_test_scheduler.hpp"

namespace kestro::worker {
namespace {

using namespace std::chrono_literals;
namespace sm = protocol::scheduler;
namespace em = protocol::executor;

// A pool for these tests: "hold" jobs run until cancelled (Cancelled) or asked to stop (Success);
// every other job succeeds at once with the bytes "ok". With take_jobs false it never takes a job.
class ScriptedPool final : public scheduler::ExecutorPool {
public:
    explicit ScriptedPool(bool take_jobs = true) : take_jobs_(take_jobs) {}

    // Returns the pool's main loop as a task and runs nothing itself. Each pass handles cancels
    // first and then waits briefly for one job, until a stop is requested.
    scheduler::PoolTask start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) override {
        // Shared ownership lets the returned task be copied without copying the receiver.
        auto rx = std::make_shared<ChannelReceiver<Job>>(std::move(dispatch));
        // The task holds a raw pointer to the pool, so the pool must outlive the run. The held
        // list belongs to the task alone; other threads see only held_count.
        return [this, rx, results]() mutable {
            std::vector<Job> held;
            while (!stop_.load()) {
                if (!take_jobs_) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                // A cancel is matched against the held jobs once and then dropped, so one that
                // comes before its job is taken has no effect. Tests therefore wait for held_count
                // before they send a cancel.
                for (const auto& id : take_cancels()) {
                    auto it = std::ranges::find_if(held, [&](const Job& j) { return j.id == id; });
                    if (it == held.end()) continue;
                    (void)results.send(JobResult{JobResult::Cancelled{it->id, it->task_name, 7}});
                    // Erased only after the result is sent, because the result is built from the
                    // element that the iterator points to.
                    held.erase(it);
                    held_count.store(held.size());
                }
                // The short limit lets the loop notice a stop or a cancel while no job arrives. A
                // closed channel gives an error without waiting, so that case sleeps instead of
                // spinning.
                auto job = rx->receive_for(5ms);
                if (!job) {
                    // A closed dispatch channel leaves the held jobs running until the stop request,
                    // so a test sees the drain's frames before any outcome.
                    if (job.error() == RecvError::Disconnected) std::this_thread::sleep_for(5ms);
                    continue;
                }
                if (job->task_name == "hold") {
                    held.push_back(std::move(*job));
                    held_count.store(held.size());
                }
                else
                    (void)results.send(JobResult{JobResult::Success{job->id, job->task_name, Bytes{'o', 'k'}, 5}});
            }
            // Each way out has its own wall time, so a frame shows which branch produced it: 5 for
            // an immediate success, 7 for a cancel, 9 for a held job ended by the stop. The last
            // has no result bytes, which appear as a null result_len.
            for (auto& j : held) (void)results.send(JobResult{JobResult::Success{j.id, j.task_name, std::nullopt, 9}});
        };
    }
    void request_stop() override { stop_.store(true); }
    // Jobs taken and held; a stopping pool drops the jobs it has not taken yet.
    std::atomic<std::size_t> held_count{0};
    // Only queues the id; the pool's own thread acts on it at its next pass, so callers never
    // touch the held list.
    void cancel(const std::string& job_id) override {
        std::lock_guard lock(mutex_);
        cancels_.push_back(job_id);
    }
    void set_shared(std::shared_ptr<scheduler::LeaseTable>) override {}

private:
    std::vector<std::string> take_cancels() {
        // The exchange empties the queue under the lock, so each cancel is handed out once and one
        // that arrives meanwhile waits for the next pass.
        std::lock_guard lock(mutex_);
        return std::exchange(cancels_, {});
    }
    const bool take_jobs_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> cancels_;
};

// The retry numbers 1 and 3 come back in the failure frame of a refused job, so changing them here
// breaks that expected header.
sm::Job job_frame(std::string id, std::string task, std::optional<std::string> lease,
                  std::vector<std::string> disabled = {}) {
    sm::Job j;
    j.id = std::move(id);
    j.task_name = std::move(task);
    j.retry_count = 1;
    j.max_retries = 3;
    j.queue = "default";
    j.timeout_ms = 0;
    j.disabled_middleware = std::move(disabled);
    j.lease = std::move(lease);
    return j;
}

// Polls a condition another thread makes true shortly (records are forgotten just after their frame);
// the deadline is generous, for a loaded machine.
template <class Pred>
bool eventually(Pred pred) {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // One last look after the deadline, in case the condition became true during the final sleep.
    return pred();
}

// One attached executor and the scheduler's end of its link.
struct Attached {
    // Brings up a complete link: accept, read the hello and ack on a second thread while this one
    // attaches, then start the executor's threads with the given pool. When the constructor
    // returns, the handshake frames are consumed and the peer is ready for job traffic.
    Attached(std::uint32_t slots, std::vector<std::string> scheduler_caps,
             std::shared_ptr<scheduler::ExecutorPool> pool = std::make_shared<ScriptedPool>(),
             std::chrono::nanoseconds heartbeat = 5s)
        : listener(attach_test::TestListener::tcp()) {
        std::thread scheduler([&] {
            peer = std::make_unique<attach_test::SchedulerEnd>(listener.accept());
            auto& end = peer;
            (void)end->read();
            end->ack(std::move(scheduler_caps));
        });
        auto config = ExecutorConfig::make("python", "2.0.0");
        config.executor_id = "exec-1";
        config.tasks = {"echo"};
        config.slots = slots;
        config.heartbeat_interval = heartbeat;
        auto connection = executor::attach(listener.address(), std::move(config));
        // The join comes before the throw, since destroying a joinable thread would terminate the
        // process. It also makes peer, which was set on that thread, visible to this one.
        scheduler.join();
        // ASSERT macros cannot be used in a constructor, so a failed attach is reported as an
        // exception, which ends the test.
        if (!connection) throw std::runtime_error(connection.error());
        handle.emplace(executor::start(std::move(*connection), std::move(pool)));
    }
    // Runs before the members are destroyed, so the scheduler's socket is still open while the
    // executor shuts down. A test that shuts down by itself must reset the handle first.
    ~Attached() {
        if (handle) executor::shutdown_and_join(std::move(*handle));
    }
    // Valid only while handle is set; after a test resets it there is nothing to refer to.
    ExecutorShared& shared() { return *handle->shared; }

    attach_test::TestListener listener;
    std::unique_ptr<attach_test::SchedulerEnd> peer;
    std::optional<ExecutorHandle> handle;
};

TEST(AttachedExecutor, JobWithLeaseSucceedsCarryingTheLeaseAndCancelReachesThePool) {
    auto pool = std::make_shared<ScriptedPool>();
    Attached a(2, {"steps", "side_channel"}, pool);
    ASSERT_TRUE(a.peer->send(job_frame("j1", "echo", "00ff00ff00ff00ff", {"audit"})));
    auto success = a.peer->read_skipping_heartbeats();
    ASSERT_TRUE(success);
    // The lease and the job id come from the job frame, while the result length and wall time come
    // from the pool's result, so this line joins what both sides know.
    EXPECT_EQ(success->header,
              R"({"type":"success","job_id":"j1","result_len":2,"task_name":"echo","wall_time_ns":5,"lease":"00ff00ff00ff00ff"})");
    EXPECT_EQ(success->frame.payload, (Bytes{'o', 'k'}));
    EXPECT_TRUE(eventually([&] { return a.shared().lookup_job_list("j1").empty(); }))
        << "records are forgotten once the outcome is sent";

    // A held job: its middleware list is recorded until the cancel ends it; no lease means none on the frame.
    ASSERT_TRUE(a.peer->send(job_frame("j2", "hold", std::nullopt, {"audit"})));
    (void)eventually([&] { return !a.shared().lookup_job_list("j2").empty(); });
    EXPECT_EQ(a.shared().lookup_job_list("j2"), std::vector<std::string>{"audit"});
    // Two slots, one of them taken by the held job, leave one free.
    EXPECT_EQ(a.shared().free_slots.load(), 1u);
    (void)eventually([&] { return pool->held_count.load() == 1; });
    // By now the pool holds j2; sent any sooner, the cancel could reach ScriptedPool before the
    // job and be dropped.
    ASSERT_TRUE(a.peer->send(sm::Cancel{"j2"}));
    auto cancelled = a.peer->read_skipping_heartbeats();
    ASSERT_TRUE(cancelled);
    // The wall time of 7 proves that the pool's cancel branch ended the job, and the lease key is
    // absent because the job came without one.
    EXPECT_EQ(cancelled->header, R"({"type":"cancelled","job_id":"j2","task_name":"hold","wall_time_ns":7})");
    (void)eventually([&] { return a.shared().in_flight.load() == 0; });
    EXPECT_EQ(a.shared().free_slots.load(), 2u);
}

TEST(AttachedExecutor, SchedulerShutdownDrainsThenReportsRunningJobs) {
    // Declared before the executor, so it is destroyed after it and can still take lines logged
    // while the executor's threads end.
    attach_test::LogLines logs(log::kExecutor);
    auto pool = std::make_shared<ScriptedPool>();
    Attached a(3, {"steps"}, pool);
    ASSERT_TRUE(a.peer->send(job_frame("h1", "hold", "aa")));
    (void)eventually([&] { return pool->held_count.load() == 1; });
    ASSERT_TRUE(a.peer->send(sm::Shutdown{}));
    // Read without skipping heartbeats, because the drain's own heartbeat is the frame under test.
    // It reports 0 free slots although two of the three are idle, which tells the scheduler to
    // send nothing more.
    auto heartbeat = a.peer->read();
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->header, R"({"type":"heartbeat","free_slots":0})");
    auto outcome = a.peer->read();
    ASSERT_TRUE(outcome);
    // The wall time of 9 and the null result show that the held job ended through a stop request
    // on the pool, so the scheduler's shutdown reaches that far and still delivers the outcome
    // with its lease.
    EXPECT_EQ(outcome->header, R"({"type":"success","job_id":"h1","result_len":null,"task_name":"hold","wall_time_ns":9,"lease":"aa"})");
    EXPECT_TRUE(executor::wait_until(*a.handle, 0ns));
    EXPECT_EQ(logs.count("[kestro] scheduler asked executor exec-1 to shut down"), 1u);
    EXPECT_EQ(logs.count("[kestro] executor exec-1 draining; no further jobs will be accepted"), 1u);
}

TEST(AttachedExecutor, SaturatedDispatchRefusesTheFifthJob) {
    // This pool takes nothing, so admitted jobs pile up. With 2 slots the executor admits four, s0
    // to s3, and refuses s4.
    Attached a(2, {}, std::make_shared<ScriptedPool>(false));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(a.peer->send(job_frame("s" + std::to_string(i), "echo", std::nullopt)));
    auto refused = a.peer->read_skipping_heartbeats();
    ASSERT_TRUE(refused);
    auto* failure = std::get_if<em::Failure>(&refused->frame.message);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->job_id, "s4");
    EXPECT_EQ(failure->error, "executor did not run 'echo': the executor pool is saturated");
    // The refused job is not counted as in flight.
    EXPECT_EQ(a.shared().in_flight.load(), 4u);
    // Four jobs on two slots still give 0, not a value below zero.
    EXPECT_EQ(a.shared().free_slots.load(), 0u);
}

TEST(AttachedExecutor, HeartbeatsDrainAndWait) {
    auto pool = std::make_shared<ScriptedPool>();
    Attached a(3, {}, pool, 100ms);
    ASSERT_TRUE(a.peer->send(job_frame("h", "hold", std::nullopt)));
    (void)eventually([&] { return pool->held_count.load() == 1; });
    auto beat = a.peer->read();
    ASSERT_TRUE(beat);
    // Three slots less the one held job.
    EXPECT_EQ(beat->header, R"({"type":"heartbeat","free_slots":2})");
    // A zero timeout turns the wait into a plain question, and before the drain the answer is no.
    EXPECT_FALSE(executor::wait_until(*a.handle, 0ns));
    attach_test::LogLines logs(log::kExecutor);
    executor::drain(a.shared());
    // The second call must do nothing: the log line is counted once below, and no second drain
    // heartbeat may show up.
    executor::drain(a.shared());
    // True although job "h" is still held, so this reports that the drain has begun, not that the
    // work is done.
    EXPECT_TRUE(executor::wait_until(*a.handle, 0ns));
    EXPECT_EQ(logs.count("draining; no further jobs"), 1u);
    auto zero = a.peer->read();
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->header, R"({"type":"heartbeat","free_slots":0})");
    // A job sent after the drain is refused at once, retryable, and leaves no record behind.
    ASSERT_TRUE(a.peer->send(job_frame("late", "echo", "bb", {"x"})));
    // No heartbeat is skipped here: once the zero beat is out the refusal has to be the very next
    // frame, even with a 100 ms interval.
    auto refused = a.peer->read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->header,
              R"({"type":"failure","job_id":"late","error":"executor did not run 'echo': the executor is draining",)"
              R"("retry_count":1,"max_retries":3,"task_name":"echo","wall_time_ns":0,"should_retry":true,"timed_out":false,"lease":"bb"})");
    EXPECT_TRUE(eventually([&] { return a.shared().lookup_job_list("late").empty(); }));
    EXPECT_EQ(a.shared().free_slots.load(), 0u) << "frozen at 0 once draining";
    // No further heartbeat; the held job's outcome once the pool stops.
    int zero_beats = 0;
    // Stops the pool directly rather than shutting the executor down, so the link stays up and the
    // frames that follow can be read.
    a.handle->pool->request_stop();
    // Reads until the held job's success; a heartbeat on the way is counted, and the count must
    // end at zero.
    while (true) {
        auto r = a.peer->read();
        ASSERT_TRUE(r);
        if (std::holds_alternative<em::Heartbeat>(r->frame.message)) {
            ++zero_beats;
            EXPECT_EQ(std::get<em::Heartbeat>(r->frame.message).free_slots, 0u);
            continue;
        }
        EXPECT_TRUE(std::holds_alternative<em::Success>(r->frame.message));
        break;
    }
    EXPECT_EQ(zero_beats, 0);
    executor::shutdown_and_join(std::move(*a.handle));
    // Moving from the handle leaves the optional engaged, so without the reset ~Attached would
    // shut down a moved-from handle. The executor is also gone by now, before logs, which was
    // created after it, is destroyed.
    a.handle.reset();
    EXPECT_EQ(logs.count("[kestro] executor exec-1 detached"), 1u);
    EXPECT_EQ(logs.count("did not drain"), 0u);
}

TEST(AttachedExecutor, UnknownFrameTypesWarnOncePerType) {
    attach_test::LogLines logs(log::kExecutor);
    Attached a(1, {});
    // Three frames arrive in a single write, so the executor has to split them at the line feeds.
    ASSERT_TRUE(a.peer->send_raw("{\"type\":\"gossip\"}\n{\"type\":\"gossip\"}\n{\"type\":\"rumour\"}\n"));
    ASSERT_TRUE(a.peer->send(job_frame("after", "echo", std::nullopt)));
    auto r = a.peer->read_skipping_heartbeats();
    ASSERT_TRUE(r);
    // The success of a job sent after the unknown frames shows that they did not end the
    // connection or put the reader out of step.
    EXPECT_TRUE(std::holds_alternative<em::Success>(r->frame.message));
    EXPECT_EQ(logs.count("[kestro] scheduler sent a 'gossip' frame executor exec-1 does not know; ignoring it (upgrade "
                         "the executor to use it)"),
              1u);
    EXPECT_EQ(logs.count("'rumour' frame"), 1u);
}

TEST(AttachedExecutor, StepCommitsWaitForTheirAck) {
    attach_test::LogLines logs(log::kExecutor);
    Attached a(1, {"steps"});
    auto& shared = a.shared();
    // The last field is the time limit in milliseconds, where 0 selects the default.
    RelayedStepCommit request{"j", 0, "charge", StepKind::Run, std::nullopt, Bytes{'r'}, 0};

    // commit_step blocks its caller until the ack arrives, so the scheduler's answer has to come
    // from another thread.
    std::thread scheduler([&] {
        auto commit = a.peer->read_skipping_heartbeats();
        ASSERT_TRUE(commit);
        EXPECT_EQ(commit->header, R"({"type":"step_commit","job_id":"j","seq":0,"step_key":"charge","kind":"run","payload_len":1})");
        sm::StepAck ack{"j", 0, true, true, std::nullopt, std::nullopt, std::nullopt};
        a.peer->send(ack);
    });
    auto ack = shared.commit_step(request);
    scheduler.join();
    EXPECT_TRUE(ack.ok);
    EXPECT_TRUE(ack.already);

    request.bound_ms = 150;  // shorter than the 30 s default
    // Nobody answers this time, so the limit ends the wait. The result is a retryable failure, and
    // its text names the 150 ms limit that was used.
    auto late = shared.commit_step(request);
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.error, "the scheduler did not acknowledge step 'charge' of job j within 150ms");
    EXPECT_EQ(late.failure, StepFailureKind::Retryable);
    {
        // A commit that timed out must remove its waiter; a leftover would claim the late ack sent
        // next. The lock is needed because other executor threads use the same map.
        std::lock_guard lock(shared.waiters_mutex);
        EXPECT_TRUE(shared.step_waiters.empty());
    }
    // A step ack nobody waits for changes nothing.
    ASSERT_TRUE(a.peer->send(sm::StepAck{"j", 0, true, false, std::nullopt, std::nullopt, std::nullopt}));
    const std::string unclaimed = "[kestro] executor exec-1 received a step ack for job j step 0 that nothing was waiting on";
    (void)eventually([&] { return logs.count(unclaimed) != 0; });
    EXPECT_EQ(logs.count(unclaimed), 1u);

    // Back to the default limit, far longer than the 100 ms until the close, so only the lost
    // connection can end this wait.
    request.bound_ms = 0;
    std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        a.peer->close();
    });
    // A lost connection must wake the waiting commit at once with its own message instead of
    // leaving it to run into the time limit.
    auto ended = shared.commit_step(request);
    closer.join();
    EXPECT_EQ(ended.error, "the connection to the scheduler ended before step 'charge' of job j was acknowledged");
}

// The ack in the handshake offered no "steps", so commit_step answers by itself, echoing the
// sequence number 2 of the request.
TEST(AttachedExecutor, StepCommitWithoutAStepStoreIsRefusedWithoutAFrame) {
    Attached a(1, {});
    auto ack = a.shared().commit_step(RelayedStepCommit{"j", 2, "k", StepKind::Run, std::nullopt, {}, 0});
    EXPECT_FALSE(ack.ok);
    EXPECT_EQ(ack.seq, 2);
    EXPECT_EQ(ack.error,
              "step 'k' of job j cannot be committed: the scheduler this executor is attached to offers no step store");
    // The next frame on the wire is the job's outcome, not a commit.
    ASSERT_TRUE(a.peer->send(job_frame("j", "echo", std::nullopt)));
    auto r = a.peer->read_skipping_heartbeats();
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::holds_alternative<em::Success>(r->frame.message));
}

TEST(AttachedExecutor, JobStepsRecordedReplacedAndErrors) {
    Attached a(1, {"steps"}, std::make_shared<ScriptedPool>(false));
    step::StepRecord record{"j", 0, "k", StepKind::Run, Bytes{'v'}, std::nullopt, 1};
    const Bytes good = protocol::encode_step_snapshot_entries({record});
    // The frame carries the payload length and the bytes follow it, so the two must agree or the
    // executor would lose its place in the stream.
    ASSERT_TRUE(a.peer->send(sm::JobSteps{"j", good.size()}, good));
    const auto wait_for = [&](auto pred) {
        (void)eventually(pred);
    };
    // Waits for a non-empty list, since a job without a snapshot also gives a value, an empty one,
    // as the last check of this test shows.
    wait_for([&] { auto s = a.shared().job_steps_or_error("j"); return s && !s->empty(); });
    auto steps = a.shared().job_steps_or_error("j");
    ASSERT_TRUE(steps);
    ASSERT_EQ(steps->size(), 1u);
    EXPECT_EQ((*steps)[0].step_key, "k");

    // An array that never closes cannot be decoded. The error replaces the good snapshot stored
    // for the same job, so stale steps are not served.
    const Bytes bad = {'[', '1', '\n'};
    ASSERT_TRUE(a.peer->send(sm::JobSteps{"j", bad.size()}, bad));
    wait_for([&] { return !a.shared().job_steps_or_error("j"); });
    EXPECT_FALSE(a.shared().job_steps_or_error("j"));
    EXPECT_TRUE(a.shared().job_steps_or_error("other").value().empty());
}

TEST(ExecutorRelays, ProgressCoalescesAndTaskLogsKeepTheNewest) {
    // Connections are never accepted here; they stay in the listen backlog, which is enough to
    // give each ExecutorShared a connected socket.
    const auto listener = attach_test::TestListener::tcp();
    auto stream = connect_attach_address(*parse_attach_address(listener.address()), 10s);
    ASSERT_TRUE(stream);
    auto parts = std::move(*stream).split();
    ASSERT_TRUE(parts);
    auto config = ExecutorConfig::make("python", "2.0.0");
    auto [tx, rx] = Channel<Job>::open(2);
    // Built directly, with no executor threads started, so nothing empties the queues and their
    // contents can be counted. Of the two flags only the first differs from the second object
    // below, and it switches the relays on or off.
    ExecutorShared with(std::move(parts->control), std::move(parts->writer), config, true, true, tx);
    // The buffer keeps 4096 lines and drops the oldest: 5000 - 4096 = 904 lines, numbers 0 to 903,
    // are lost and counted, so the first one left is 904.
    for (int i = 0; i < 5000; ++i) with.relay_task_log("j", "t", "INFO", std::to_string(i), std::nullopt);
    EXPECT_EQ(with.task_logs.size(), 4096u);
    EXPECT_EQ(with.dropped_log_lines.load(), 904u);
    EXPECT_EQ(with.task_logs.pop()->message, "904");
    // Progress is kept as one value per job, so 10 and 20 are overwritten before anything is sent
    // and only 30 remains.
    for (int p : {10, 20, 30}) with.relay_progress("j", p);
    EXPECT_EQ(with.progress.size(), 1u);
    EXPECT_EQ(with.progress["j"], 30);

    auto stream2 = connect_attach_address(*parse_attach_address(listener.address()), 10s);
    auto parts2 = std::move(*stream2).split();
    ExecutorShared without(std::move(parts2->control), std::move(parts2->writer), config, false, true, tx);
    // Without a side channel both calls return with nothing stored, no lines waiting and no
    // wake-up flagged.
    without.relay_task_log("j", "t", "INFO", "x", std::nullopt);
    without.relay_progress("j", 1);
    EXPECT_EQ(without.task_logs.size(), 0u);
    EXPECT_TRUE(without.progress.empty());
    EXPECT_FALSE(without.progress_wake.load());
}

TEST(ExecutorRelays, DurationTexts) {
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {30s, "30s"}, {5000ms, "5s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {1250us, "1.25ms"}, {3us, "3\u00b5s"}, {7ns, "7ns"}};
    // The largest unit that gives at least 1 is chosen and trailing zeros are dropped: 1500ms is
    // 1.5s, 1250us is 1.25ms, and 250ms stays in milliseconds.
    for (const auto& [d, text] : cases) EXPECT_EQ(executor::format_duration(d), text);
}

}  // namespace
}  // namespace kestro::worker
