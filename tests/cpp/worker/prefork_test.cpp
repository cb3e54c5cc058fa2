// The prefork pool with real children: the package's own child entry point run by Debian's python3,
// and small shell scripts for children that misbehave on purpose.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include "core/scheduler/lease_table.hpp"
#include "core/util/clock.hpp"
#include "core/worker/prefork/child.hpp"
#include "core/worker/prefork/pool.hpp"
#include "core/worker/prefork/slots.hpp"
#include "core/worker/prefork/watchdog.hpp"
#include "tests/cpp/support/test_env.hpp"
#include "tests/cpp/worker/attach_test_scheduler.hpp"

namespace kestro::worker::prefork {
namespace {

using namespace std::chrono_literals;

// pickle of ((), None)
const Bytes kNoArgs = {0x80, 0x02, 0x29, 0x4e, 0x86, 0x71, 0x00, 0x2e};

constexpr const char* kApp = R"(
import os, time

# While the hold file exists, a child loading the application waits there (after saying which it is).
if os.path.exists(os.environ["KESTRO_TEST_GATE"] + ".hold"):
    with open(os.environ["KESTRO_TEST_GATE"] + ".loading", "w") as f:
        f.write(str(os.getpid()))
    while os.path.exists(os.environ["KESTRO_TEST_GATE"] + ".hold"):
        time.sleep(0.01)

def echo():
    return "echo-result"

def nothing():
    return None

def owner():
    # The store's settings reach the child on a descriptor it has closed by now: neither the environment it
    # started with nor a descriptor left open shows them.
    from kestro import context
    inherited = context._inherited_worker_steps
    with open("/proc/self/environ", "rb") as f:
        environ = f.read()
    shown = False
    for fd in os.listdir("/proc/self/fd"):
        try:
            shown = shown or "kestro-step-store" in os.readlink("/proc/self/fd/" + fd)
        except OSError:
            pass  # the listing's own descriptor
    store = inherited._settings if inherited else "<none>"
    return (os.environ.get("KESTRO_CLAIM_OWNER", "<none>") + " store=" + store
            + (" environ shows it" if b"hunter2" in environ else "") + (" descriptor open" if shown else "") + ".")

def wait_for_file():
    path = os.environ["KESTRO_TEST_GATE"]
    with open(path + ".pid", "w") as f:
        f.write(str(os.getpid()))
    while not os.path.exists(path):
        time.sleep(0.01)
    return "released"

def spin():
    while True:
        time.sleep(0.01)

def die():
    os._exit(3)

def pid():
    return os.getpid()

def big_result():
    return bytes(67108864)

def long_error():
    raise ValueError("x" * 100000 + " the end")

task_registry = {"echo": echo, "nothing": nothing, "owner": owner, "wait": wait_for_file, "spin": spin, "die": die,
                 "pid": pid, "big_result": big_result, "long_error": long_error}
)";

class PreforkTest : public ::testing::Test {
protected:
    void SetUp() override {
        unlink_gate_files();
        setenv("KESTRO_PYTHON", "/usr/bin/python3", 1);
        setenv("PYTHONPATH", KESTRO_SOURCE_DIR, 1);
        setenv("KESTRO_TEST_GATE", gate().c_str(), 1);
        std::ofstream(app()) << kApp;
    }
    void TearDown() override {
        unsetenv("KESTRO_CLAIM_OWNER");
        unsetenv("KESTRO_STEP_STORE");
    }
    std::string app() const { return dir.file("app.py"); }
    void unlink_gate_files() const {
        for (const char* suffix : {"", ".pid", ".hold", ".loading"}) std::filesystem::remove(gate() + suffix);
    }
    // The pid a file holds once it has one (0 when none comes within 30 s).
    static pid_t pid_in(const std::string& path) {
        pid_t pid = 0;
        for (int i = 0; i < 3000 && pid <= 0; ++i) {
            std::ifstream(path) >> pid;
            if (pid <= 0) std::this_thread::sleep_for(10ms);
        }
        return pid;
    }
    // Stops `pid` with SIGSTOP and returns once it is stopped: a child blocked in a read may otherwise take
    // in what is written right after the signal is sent, before it stops.
    static void stop_process(pid_t pid) {
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        for (int i = 0; i < 3000; ++i) {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return;
            std::this_thread::sleep_for(1ms);
        }
        FAIL() << "process " << pid << " did not stop";
    }
    // A child speaking the protocol from a Python script, in place of the package's own child.
    std::string fake_child(const std::string& source) const {
        std::ofstream(dir.file("fake.py")) << source;
        return script("fake.sh", "exec /usr/bin/python3 " + dir.file("fake.py"));
    }
    std::string gate() const { return dir.file("gate"); }

    std::string script(const std::string& name, const std::string& body) const {
        auto path = dir.file(name);
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    static Job job(const std::string& id, const std::string& task, std::int64_t timeout_ms = 0) {
        Job j;
        j.id = id;
        j.task_name = task;
        j.queue = "default";
        j.payload = kNoArgs;
        j.timeout_ms = timeout_ms;
        j.retry_count = 1;
        j.max_retries = 3;
        return j;
    }

    test::TempDir dir;
};

std::string result_text(const JobResult& r) {
    const auto& s = std::get<JobResult::Success>(r.kind);
    return s.result ? std::string(s.result->begin(), s.result->end()) : "<absent>";
}

TEST(PreforkSlots, Operations) {
    PreforkSlots slots(3);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(slots.take(0));

    slots.replace(0, SlotAssignment{.job_id = "a", .dispatched_at = t0});  // no deadline
    EXPECT_FALSE(slots.take_if_expired(0, t0 + 1000h));
    EXPECT_EQ(slots.snapshot(0)->job_id, "a");

    auto deadline = deadline_after(t0, 1000);
    ASSERT_TRUE(deadline);
    slots.replace(1, SlotAssignment{.job_id = "b", .dispatched_at = t0, .deadline = deadline, .timeout_ms = 1000});
    EXPECT_FALSE(slots.take_if_expired(1, *deadline - 1ns));
    EXPECT_EQ(slots.take_if_expired(1, *deadline)->job_id, "b");
    EXPECT_FALSE(slots.snapshot(1));

    slots.replace(2, SlotAssignment{.job_id = "a"});
    EXPECT_EQ(slots.find_job("a"), 0u);
    EXPECT_FALSE(slots.find_job("zz"));
    EXPECT_EQ(slots.replace(0, SlotAssignment{.job_id = "c"})->job_id, "a");
    EXPECT_EQ(slots.find_job("a"), 2u);

    EXPECT_FALSE(deadline_after(t0, 0));
    EXPECT_FALSE(deadline_after(t0, -5));
    EXPECT_FALSE(deadline_after(std::chrono::steady_clock::time_point::max() - 1ms, 10));
}

TEST(PreforkSlots, DeadlineCountsFromTheClaim) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t now = 1'000'000;
    EXPECT_EQ(attempt_deadline(t0, 1000, now - 400, now), t0 + 600ms);  // waited 400 ms before its dispatch
    EXPECT_EQ(attempt_deadline(t0, 1000, now - 5000, now), t0);         // already due
    EXPECT_EQ(attempt_deadline(t0, 1000, now + 50, now), t0 + 1000ms);  // a clock behind the claim's
    EXPECT_EQ(attempt_deadline(t0, 1000, std::nullopt, now), t0 + 1000ms);
    EXPECT_FALSE(attempt_deadline(t0, 0, now - 400, now));
}

TEST(PreforkLease, UrlSafeBase64OfTheEpoch) {
    EXPECT_EQ(lease_text(scheduler::epoch_bytes(1)), "AAAAAAAAAAE");
    EXPECT_EQ(lease_text(scheduler::epoch_bytes(0xfbffffffffffffffULL)), "-_________8");
}

TEST_F(PreforkTest, HandshakeCapabilities) {
    auto child = spawn_child("/usr/bin/python3", app(), {}, false);
    ASSERT_TRUE(child) << child.error();
    EXPECT_TRUE(child->claims_lease);
    EXPECT_FALSE(child->claims_steps);
    kill_child(child->process);
    EXPECT_TRUE(child->process.reaped());
    kill_child(child->process);  // already reaped: nothing happens
    terminate_child(child->process, 10ms);
}

TEST_F(PreforkTest, FailedHandshakes) {
    struct Case {
        std::string interpreter;
        std::string app;
        std::string error;
    };
    std::ofstream(dir.file("broken.py")) << "task_registry = {}\nraise RuntimeError('no database configured')\n";
    const Case cases[] = {
        {"/nonexistent/python", "app", "failed to spawn child: No such file or directory"},
        {script("silent.sh", "exit 0"), "app", "child handshake failed: peer closed the connection"},
        {script("beat.sh", R"(printf '{"type":"heartbeat","free_slots":1}\n'; sleep 30)"), "app",
         "child sent a non-hello frame before the handshake completed"},
        {script("v2.sh",
                R"(printf '{"type":"hello","executor_id":"x","sdk":"rust","version":"9.1","tasks":[],"slots":1,"protocol_version":2}\n'; read ack; exec sleep 30)"),
         "app",
         "child speaks worker protocol 2, we speak 1 (child is rust 9.1; check KESTRO_PYTHON points at the same install)"},
        // An application that cannot be loaded: the child's own reason, naming the application.
        {"/usr/bin/python3", "no_such_app_module:tasks",
         "child could not start: cannot load application 'no_such_app_module:tasks': ModuleNotFoundError: No module "
         "named 'no_such_app_module'"},
        {"/usr/bin/python3", dir.file("broken.py"),
         "child could not start: cannot load application '" + dir.file("broken.py") +
             "': RuntimeError: no database configured"},
        {"/usr/bin/python3", app() + ":missing",
         "child could not start: cannot load application '" + app() +
             ":missing': AttributeError: module 'kestro_app_app' has no attribute 'missing'"},
    };
    for (const auto& c : cases) {
        auto child = spawn_child(c.interpreter, c.app, {}, true);
        ASSERT_FALSE(child) << c.interpreter;
        EXPECT_EQ(child.error(), c.error);
    }
}

// A child that says no hello within the bound is killed, however it holds its pipe: here a process it
// left behind keeps the pipe open after the child itself is gone.
TEST_F(PreforkTest, AChildWithoutHelloIsKilledAtTheBound) {
    const auto silent = script("silent_forever.sh",
                               "echo $$ > " + dir.file("child.pid") + "; sleep 30 & echo $! > " + dir.file("left.pid") +
                                   "; exec sleep 30");
    const auto start = std::chrono::steady_clock::now();
    auto launched = launch_child(silent, app(), {});
    ASSERT_TRUE(launched) << launched.error();
    auto greeted = greet_child(std::move(*launched), false, 500ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(greeted);
    EXPECT_EQ(greeted.error(), "child did not say hello within 500ms");
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 10s);
    pid_t child = 0, left = 0;
    std::ifstream(dir.file("child.pid")) >> child;
    std::ifstream(dir.file("left.pid")) >> left;
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), -1) << "the child was not killed and reaped";
    if (left > 0) ::kill(left, SIGKILL);
    EXPECT_EQ(kHelloBound, 120s);

    // Children launched together are greeted one after another: a hello that came within the bound is
    // taken, however late the greeting comes to it.
    auto prompt = launch_child(
        script("prompt.sh",
               R"(printf '{"type":"hello","executor_id":"x","sdk":"sh","version":"1","tasks":[],"slots":1,"protocol_version":1}\n'; read ack; exec sleep 30)"),
        app(), {});
    ASSERT_TRUE(prompt) << prompt.error();
    std::this_thread::sleep_for(2s);
    auto late_greeting = greet_child(std::move(*prompt), false, 500ms);
    ASSERT_TRUE(late_greeting) << late_greeting.error();
    kill_child(late_greeting->process);
}

TEST_F(PreforkTest, TerminateKillsAChildThatIgnoresShutdown) {
    ChildProcess p;
    p.pid = fork();
    if (p.pid == 0) {
        execl("/bin/sleep", "sleep", "30", nullptr);
        _exit(127);
    }
    terminate_child(p, 200ms);
    ASSERT_TRUE(p.reaped());
    EXPECT_TRUE(WIFSIGNALED(*p.wait_status));
    EXPECT_EQ(WTERMSIG(*p.wait_status), SIGKILL);
}

struct RunningPool {
    RunningPool(std::size_t children, const std::string& app, ChildInheritance inherit = {},
                bool offer_steps = false, std::shared_ptr<StepRelay> relay = nullptr,
                scheduler::StartCheck check = {}, scheduler::StartTake take = {}, scheduler::HandBack hand_back = {})
        : pool(std::make_shared<PreforkPool>(children, app, std::move(inherit), offer_steps)) {
        if (relay) pool->set_step_relay(std::move(relay));
        if (hand_back) pool->set_hand_back(std::move(hand_back));
        if (check) pool->set_start_check(std::move(check));
        if (take) pool->set_start_take(std::move(take));
        auto [jtx, jrx] = Channel<Job>::open(8);
        auto [rtx, rrx] = Channel<JobResult>::open(8);
        jobs = std::move(jtx);
        results = std::move(rrx);
        pool->set_shared(leases);
        std::promise<void> done;
        ended = done.get_future();
        task = std::thread([t = pool->start(std::move(jrx), std::move(rtx)), done = std::move(done)]() mutable {
            t();
            done.set_value();
        });
    }
    // Whether the pool task has returned within `bound`.
    bool returns_within(std::chrono::milliseconds bound) { return ended.wait_for(bound) == std::future_status::ready; }
    ~RunningPool() { stop(); }
    void stop() {
        jobs.release();
        if (task.joinable()) task.join();
    }
    JobResult next() {
        auto r = results.receive_for(60s);
        EXPECT_TRUE(r);
        return r ? std::move(*r) : JobResult{JobResult::Cancelled{"<none>", "", 0}};
    }

    std::shared_ptr<PreforkPool> pool;
    std::shared_ptr<scheduler::LeaseTable> leases = std::make_shared<scheduler::LeaseTable>();
    ChannelSender<Job> jobs;
    ChannelReceiver<JobResult> results;
    std::thread task;
    std::future<void> ended;
};

TEST_F(PreforkTest, RunsJobsAndForwardsOutcomes) {
    // Settings with a password, as a PostgreSQL or Redis URL may hold one.
    const std::string settings = R"({"backend":"redis","db_url":"redis://app:hunter2@127.0.0.1:1/0"})";
    RunningPool run(2, app(), ChildInheritance{.claim_owner = "owner-7", .step_store = settings});
    EXPECT_EQ(run.pool->interpreter(), "/usr/bin/python3");
    run.leases->set("j1", 77);
    ASSERT_TRUE(run.jobs.send(job("j1", "echo")));
    auto r = run.next();
    EXPECT_EQ(r.job_id(), "j1");
    EXPECT_NE(result_text(r).find("echo-result"), std::string::npos);
    // The child answers by job id; the outcome names the dispatch it came from.
    EXPECT_EQ(r.attempt(), 1);
    EXPECT_EQ(r.epoch(), 77u);

    ASSERT_TRUE(run.jobs.send(job("j2", "nothing")));
    EXPECT_EQ(result_text(run.next()), "<absent>");

    ASSERT_TRUE(run.jobs.send(job("j3", "owner")));
    EXPECT_NE(result_text(run.next()).find("owner-7 store=" + settings + "."), std::string::npos);

    ASSERT_TRUE(run.jobs.send(job("j4", "unknown")));
    auto f = run.next();
    const auto& failure = std::get<JobResult::Failure>(f.kind);
    EXPECT_NE(failure.error.find("task 'unknown' not registered"), std::string::npos);
    EXPECT_EQ(failure.retry_count, 1);
    EXPECT_EQ(failure.max_retries, 3);
    run.stop();
    EXPECT_FALSE(run.results.receive_for(1s));  // every sender gone, nothing left
}

TEST_F(PreforkTest, BackToBackJobsKeepTheChildAvailable) {
    // One job at a time, the next sent as soon as the last answered, as a scheduler capped at the pool
    // size does: a child that answers before its dispatch is counted must not be left looking busy.
    RunningPool run(1, app());
    for (int i = 0; i < 1500; ++i) {
        const std::string id = "b" + std::to_string(i);
        ASSERT_TRUE(run.jobs.send(job(id, "nothing")));
        auto r = run.results.receive_for(20s);
        ASSERT_TRUE(r) << "no answer for " << id;
        EXPECT_EQ(r->job_id(), id);
    }
}

TEST_F(PreforkTest, TimeoutKillAndCancel) {
    RunningPool run(1, app());
    // Watchdog: killed at the first scan after the deadline, reported as a timed-out failure of that
    // dispatch.
    run.leases->set("slow", 5);
    ASSERT_TRUE(run.jobs.send(job("slow", "spin", 300)));
    auto r = run.next();
    const auto& t = std::get<JobResult::Failure>(r.kind);
    EXPECT_EQ(t.error, "job timed out after 300ms");
    EXPECT_EQ(r.attempt(), 1);
    EXPECT_EQ(r.epoch(), 5u);
    EXPECT_TRUE(t.timed_out);
    EXPECT_TRUE(t.should_retry);
    EXPECT_GE(t.wall_time_ns, 300'000'000u);

    // The dead child is restarted for the next job; a cancel reaches the job it runs.
    ASSERT_TRUE(run.jobs.send(job("c1", "wait")));
    for (int i = 0; i < 3000 && !std::filesystem::exists(gate() + ".pid"); ++i) std::this_thread::sleep_for(10ms);
    run.pool->cancel("not-running");
    run.pool->cancel("c1");
    auto c = run.next();
    EXPECT_EQ(c.job_id(), "c1");
    EXPECT_TRUE(std::holds_alternative<JobResult::Cancelled>(c.kind));
}

// Stopping the pool waits for the children to finish their jobs; one running past its deadline is
// still killed at it and reported as timed out, not left to run on and end as a success.
TEST_F(PreforkTest, TimeoutsHoldWhileTheChildrenFinish) {
    RunningPool run(1, app());
    ASSERT_TRUE(run.jobs.send(job("draining", "wait", 1000)));  // its gate never opens
    for (int i = 0; i < 3000 && !std::filesystem::exists(gate() + ".pid"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(gate() + ".pid"));
    run.stop();
    auto r = run.next();
    ASSERT_TRUE(std::holds_alternative<JobResult::Failure>(r.kind));
    EXPECT_EQ(std::get<JobResult::Failure>(r.kind).error, "job timed out after 1000ms");
    EXPECT_TRUE(std::get<JobResult::Failure>(r.kind).timed_out);
}

// The worker's last look before a start: a superseded job never reaches a child and is not reported;
// an attempt that timed out while it waited is reported as such, naming its dispatch.
TEST_F(PreforkTest, TheStartCheckDecidesBeforeAChildTakesTheJob) {
    std::vector<std::string> asked;
    RunningPool run(1, app(), {}, false, nullptr, [&asked](const Job& j) {
        asked.push_back(j.id);
        if (j.id == "gone") return scheduler::StartVerdict::Superseded;
        if (j.id == "late") return scheduler::StartVerdict::TimedOut;
        return scheduler::StartVerdict::Start;
    });
    run.leases->set("late", 9);
    ASSERT_TRUE(run.jobs.send(job("gone", "pid")));
    ASSERT_TRUE(run.jobs.send(job("late", "echo", 1500)));
    ASSERT_TRUE(run.jobs.send(job("after", "echo")));
    auto late = run.next();
    ASSERT_EQ(late.job_id(), "late");
    const auto& f = std::get<JobResult::Failure>(late.kind);
    EXPECT_EQ(f.error, "job timed out after 1500ms before it started");
    EXPECT_TRUE(f.timed_out);
    EXPECT_EQ(late.epoch(), 9u);
    auto after = run.next();
    EXPECT_EQ(after.job_id(), "after");
    EXPECT_NE(result_text(after).find("echo-result"), std::string::npos);
    run.stop();
    EXPECT_FALSE(run.results.receive_for(1s));  // nothing ever came for "gone"
    EXPECT_EQ(asked, (std::vector<std::string>{"gone", "late", "after"}));
}

// The start is taken as the job takes a child's slot, not before: a job waiting for a busy child is the
// worker's to end meanwhile. A dropped start never reaches a child and is not reported; one that timed
// out is reported as timed out before it started, naming its dispatch.
TEST_F(PreforkTest, AJobStartsAsItTakesAChildsSlot) {
    std::mutex mutex;
    std::vector<std::string> taken;
    std::vector<std::int64_t> lags;  // how old each take's checked_at was
    RunningPool run(1, app(), {}, false, nullptr, {}, [&](const Job& j, std::int64_t checked_at) {
        std::lock_guard lock(mutex);
        taken.push_back(j.id);
        lags.push_back(now_ms() - checked_at);
        if (j.id == "dropped") return scheduler::StartVerdict::Superseded;
        if (j.id == "late") return scheduler::StartVerdict::TimedOut;
        return scheduler::StartVerdict::Start;
    });
    auto taken_ids = [&] {
        std::lock_guard lock(mutex);
        return taken;
    };
    ASSERT_TRUE(run.jobs.send(job("busy", "wait")));
    for (int i = 0; i < 3000 && !std::filesystem::exists(gate() + ".pid"); ++i) std::this_thread::sleep_for(10ms);
    run.leases->set("late", 9);
    ASSERT_TRUE(run.jobs.send(job("dropped", "die")));  // a child that ran it would die and be reported
    ASSERT_TRUE(run.jobs.send(job("late", "echo", 1500)));
    ASSERT_TRUE(run.jobs.send(job("after", "echo")));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(taken_ids(), std::vector<std::string>{"busy"}) << "a job was started while it waited for the child";

    std::ofstream(gate()) << "open";
    // The child is free once it has answered: what comes next may be reported before that answer.
    std::map<std::string, JobResult> results;
    for (int n = 0; n < 3; ++n) {
        auto r = run.next();
        results.emplace(r.job_id(), std::move(r));
    }
    ASSERT_EQ(results.size(), 3u);
    EXPECT_NE(result_text(results.at("busy")).find("released"), std::string::npos);
    const auto& late = results.at("late");
    ASSERT_TRUE(std::holds_alternative<JobResult::Failure>(late.kind));
    const auto& f = std::get<JobResult::Failure>(late.kind);
    EXPECT_EQ(f.error, "job timed out after 1500ms before it started");
    EXPECT_TRUE(f.timed_out);
    EXPECT_TRUE(f.should_retry);
    EXPECT_EQ(late.epoch(), 9u);
    EXPECT_NE(result_text(results.at("after")).find("echo-result"), std::string::npos);
    run.stop();
    EXPECT_FALSE(run.results.receive_for(1s));  // nothing came of "dropped"
    EXPECT_EQ(taken_ids(), (std::vector<std::string>{"busy", "dropped", "late", "after"}));
    std::lock_guard lock(mutex);
    for (auto lag : lags) EXPECT_LT(lag, 1000) << "a take was given an old check";
}

// An answer is judged by when its attempt ended: when the child says it ended, unless it does not say
// or says a time still to come, when it ended as it was read. At or after the deadline (claim time plus
// timeout; the dispatch's deadline when the claim time is unknown) any outcome is a time-out.
TEST(PreforkSlots, AnAnswerIsJudgedByWhenItsAttemptEnded) {
    const auto read_at = std::chrono::steady_clock::now();
    const std::int64_t read_ms = 10'000'000;
    SlotAssignment claimed{.job_id = "j", .timeout_ms = 1000, .claimed_at = read_ms - 3000};  // deadline read - 2 s
    SlotAssignment unclaimed{.job_id = "j", .deadline = read_at - 2s, .timeout_ms = 1000};
    SlotAssignment unlimited{.job_id = "j", .timeout_ms = 0, .claimed_at = read_ms - 3000};
    struct Case {
        const SlotAssignment* assignment;
        std::optional<std::int64_t> finished_at;  // relative to read_ms
        std::optional<std::int64_t> past;         // none: in time
    };
    const Case cases[] = {
        {&claimed, -2500, std::nullopt},  // ended before the deadline, read after it
        {&claimed, -2000, 0},             // at the deadline
        {&claimed, -500, 1500},
        {&claimed, std::nullopt, 2000},   // does not say: ended as it was read
        {&claimed, 60'000, 2000},         // a time still to come: ended as it was read
        {&unclaimed, -2500, std::nullopt},
        {&unclaimed, -500, 1500},
        {&unclaimed, std::nullopt, 2000},
        {&unlimited, -500, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto finished = c.finished_at ? std::optional<std::int64_t>(read_ms + *c.finished_at) : std::nullopt;
        EXPECT_EQ(past_deadline_ms(*c.assignment, finished, read_ms, read_at), c.past) << "case " << n;
        ++n;
    }
    // A claim in the future and one long ago stay within range.
    SlotAssignment ancient{.job_id = "j", .timeout_ms = 1000, .claimed_at = std::numeric_limits<std::int64_t>::min()};
    EXPECT_TRUE(past_deadline_ms(ancient, std::numeric_limits<std::int64_t>::min(), read_ms, read_at));
    SlotAssignment ahead{.job_id = "j", .timeout_ms = 1000, .claimed_at = read_ms + 60'000};
    EXPECT_FALSE(past_deadline_ms(ahead, read_ms, read_ms, read_at));
}

// A child that answers each job at once, as its task name says: "<outcome>:<ms from now it claims to
// have ended>", or "<outcome>:none" for an answer without the instant. "half:" writes half a frame and
// stays silent, holding its pipe open.
constexpr const char* kFakeChild = R"(
import json, sys, time
inp, out = sys.stdin.buffer, sys.stdout.buffer
def send(h):
    out.write(json.dumps(h).encode() + b"\n")
    out.flush()
send({"type": "hello", "executor_id": "fake", "sdk": "fake", "version": "0", "tasks": [], "slots": 1,
      "protocol_version": 1, "capabilities": []})
inp.readline()
for line in iter(inp.readline, b""):
    h = json.loads(line)
    if h["type"] == "shutdown":
        break
    if h["type"] != "job":
        continue
    inp.read(h["payload_len"])
    kind, _, when = h["task_name"].partition(":")
    if kind == "half":
        out.write(b'{"type":"success","job_id":')
        out.flush()
        time.sleep(3600)
    m = {"type": kind, "job_id": h["id"], "task_name": h["task_name"], "wall_time_ns": 7}
    if kind == "success":
        m["result_len"] = None
    elif kind == "slept":
        m["wake_at"] = 1234
    elif kind == "failure":
        m.update(error="boom", retry_count=h["retry_count"], max_retries=h["max_retries"], should_retry=False,
                 timed_out=False)
    if when != "none":
        m["finished_at"] = time.time_ns() // 1_000_000 + int(when)
    send(m)
)";

// Through a pool: every outcome of an answer read in time is taken as it is, also one that says it
// ended at a time still to come.
TEST_F(PreforkTest, AnswersReadInTimeAreTakenAsTheyAre) {
    setenv("KESTRO_PYTHON", fake_child(kFakeChild).c_str(), 1);
    RunningPool run(1, app());
    const std::string tasks[] = {"success:60000", "failure:60000", "cancelled:60000", "slept:60000",
                                 "success:0",     "failure:none",  "cancelled:none",  "slept:0"};
    int n = 0;
    for (const auto& task : tasks) {
        auto j = job("j" + std::to_string(n++), task, 30000);
        j.started_at = now_ms();
        run.leases->set(j.id, 40 + n);
        ASSERT_TRUE(run.jobs.send(Job(j)));
        auto r = run.next();
        ASSERT_EQ(r.job_id(), j.id);
        EXPECT_EQ(r.epoch(), static_cast<std::uint64_t>(40 + n)) << task;
        const auto kind = task.substr(0, task.find(':'));
        if (kind == "success") {
            EXPECT_TRUE(std::holds_alternative<JobResult::Success>(r.kind)) << task;
        } else if (kind == "cancelled") {
            EXPECT_TRUE(std::holds_alternative<JobResult::Cancelled>(r.kind)) << task;
        } else if (kind == "slept") {
            EXPECT_EQ(std::get<JobResult::Slept>(r.kind).wake_at, 1234) << task;
        } else {
            const auto& f = std::get<JobResult::Failure>(r.kind);
            EXPECT_EQ(f.error, "boom");
            EXPECT_FALSE(f.timed_out);
            EXPECT_EQ(f.wall_time_ns, 7u);
        }
    }
}

// A child that froze halfway through writing an answer holds its job only briefly past the deadline:
// the job ends timed out and the child is replaced.
TEST_F(PreforkTest, AHalfWrittenAnswerEndsTimedOutAtTheDeadline) {
    setenv("KESTRO_PYTHON", fake_child(kFakeChild).c_str(), 1);
    RunningPool run(1, app());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.jobs.send(job("half", "half:", 500)));
    auto r = run.next();
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_EQ(r.job_id(), "half");
    const auto& f = std::get<JobResult::Failure>(r.kind);
    EXPECT_EQ(f.error, "job timed out after 500ms");
    EXPECT_TRUE(f.timed_out);
    EXPECT_GE(took, 500ms + kAnswerDeferral);
    EXPECT_LT(took, 500ms + kAnswerDeferral + 5s);
    ASSERT_TRUE(run.jobs.send(job("after", "success:0")));
    EXPECT_TRUE(std::holds_alternative<JobResult::Success>(run.next().kind));
}

// stop_now ends a stop at once wherever it finds the pool: the busy child is killed and reaped, its job
// reports nothing (it stays claimed for the store's recovery), a job still waiting for a child stays
// unstarted, and the pool task returns within moments. Called again, or after the task has returned,
// it does nothing more.
TEST_F(PreforkTest, StopNowEndsAStopAtOnce) {
    enum class When { WaitingForAChild, InTheExitWait };
    for (const auto when : {When::WaitingForAChild, When::InTheExitWait}) {
        SCOPED_TRACE(when == When::WaitingForAChild ? "waiting for a child" : "in the exit wait");
        unlink_gate_files();
        RunningPool run(1, app());
        ASSERT_TRUE(run.jobs.send(job("busy", "wait")));  // its gate never opens
        const pid_t busy = pid_in(gate() + ".pid");
        ASSERT_GT(busy, 0);
        if (when == When::WaitingForAChild) {
            ASSERT_TRUE(run.jobs.send(job("queued", "echo")));
        } else {
            run.jobs.release();  // the children are sent their shutdown; the busy one has 30 s
        }
        std::this_thread::sleep_for(300ms);
        const auto stopped_at = std::chrono::steady_clock::now();
        std::thread other([&] { run.pool->stop_now(); });  // from any thread, and more than once
        run.pool->stop_now();
        other.join();
        EXPECT_TRUE(run.returns_within(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
        run.stop();
        run.pool->stop_now();
        EXPECT_EQ(::kill(busy, 0), -1) << "the busy child was not killed and reaped";
        auto r = run.results.receive_for(200ms);
        EXPECT_FALSE(r) << "the job of a killed child was reported: " << r->job_id();
        std::vector<std::string> unstarted;
        for (const auto& j : run.pool->take_unstarted()) unstarted.push_back(j.id);
        EXPECT_EQ(unstarted, when == When::WaitingForAChild ? std::vector<std::string>{"queued"}
                                                             : std::vector<std::string>{});
    }
    // Before the pool task has begun: it starts no child and keeps what it was sent.
    RunningPool early(1, app());
    early.pool->stop_now();
    (void)early.jobs.send(job("never", "echo"));  // refused once the task has ended
    EXPECT_TRUE(early.returns_within(5s));
}

// No stop waits for a child's hello: a first start or a restart waiting for one ends at a stop, however
// it is asked for, and the child is killed. A worker that stopped while its children started has not
// failed to start; the job waiting for the child stays unstarted.
TEST_F(PreforkTest, AStopEndsTheWaitForAChildsHello) {
    enum class Stop { Request, Now, EndOfJobs };
    const auto silent = script("silent.sh", "echo $$ > " + gate() + ".loading; sleep 60 & echo $! > " +
                                                dir.file("left.pid") + "; exec sleep 60");
    for (const bool restart : {false, true}) {
        for (const auto how : {Stop::Request, Stop::Now, Stop::EndOfJobs}) {
            SCOPED_TRACE(fmt::format("{} stopped by {}", restart ? "a restart" : "the first start",
                                     how == Stop::Request ? "request_stop" : how == Stop::Now ? "stop_now"
                                                                                               : "the end of the jobs"));
            unlink_gate_files();
            setenv("KESTRO_PYTHON", restart ? "/usr/bin/python3" : silent.c_str(), 1);
            RunningPool run(1, app());
            if (restart) {
                // The restart that follows the death hangs in its load.
                ASSERT_TRUE(run.jobs.send(job("first", "echo")));
                ASSERT_TRUE(std::holds_alternative<JobResult::Success>(run.next().kind));
                std::ofstream(gate() + ".hold") << "";
                ASSERT_TRUE(run.jobs.send(job("dies", "die")));
                ASSERT_TRUE(std::holds_alternative<JobResult::Failure>(run.next().kind));
            }
            ASSERT_TRUE(run.jobs.send(job("waiting", "echo")));
            const pid_t starting = pid_in(gate() + ".loading");
            ASSERT_GT(starting, 0);
            std::this_thread::sleep_for(300ms);
            const auto stopped_at = std::chrono::steady_clock::now();
            if (how == Stop::Request) run.pool->request_stop();
            if (how == Stop::Now) run.pool->stop_now();
            if (how == Stop::EndOfJobs) run.jobs.release();
            EXPECT_TRUE(run.returns_within(5s));
            EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 5s);
            run.stop();
            std::filesystem::remove(gate() + ".hold");
            EXPECT_EQ(::kill(starting, 0), -1) << "the starting child was not killed and reaped";
            if (!restart) {
                // The process it left behind holds its pipe open: the wait ended all the same.
                if (const pid_t left = pid_in(dir.file("left.pid")); left > 0) ::kill(left, SIGKILL);
                std::filesystem::remove(dir.file("left.pid"));
            }
            EXPECT_FALSE(run.pool->start_failure());
            EXPECT_FALSE(run.results.receive_for(200ms));
            std::vector<std::string> unstarted;
            for (const auto& j : run.pool->take_unstarted()) unstarted.push_back(j.id);
            EXPECT_EQ(unstarted, std::vector<std::string>{"waiting"});
        }
    }
}

// A cancel for a job the pool holds while its only child is busy: the job never reaches a child and
// is answered as cancelled.
TEST_F(PreforkTest, CancelOfAJobNoChildHasTakenYet) {
    RunningPool run(1, app());
    ASSERT_TRUE(run.jobs.send(job("busy", "wait")));
    for (int i = 0; i < 3000 && !std::filesystem::exists(gate() + ".pid"); ++i) std::this_thread::sleep_for(10ms);
    run.leases->set("queued", 1);  // the dispatcher records each job it hands to the pool
    ASSERT_TRUE(run.jobs.send(job("queued", "echo")));
    run.pool->cancel("queued");
    // Cancels are routed in order: by the time "busy" has answered its cancel, the one for "queued" was seen.
    run.pool->cancel("busy");
    std::map<std::string, JobResult> results;
    for (int n = 0; n < 2; ++n) {
        auto r = run.next();
        results.emplace(r.job_id(), std::move(r));
    }
    ASSERT_EQ(results.count("busy"), 1u);
    ASSERT_EQ(results.count("queued"), 1u);
    EXPECT_TRUE(std::holds_alternative<JobResult::Cancelled>(results.at("busy").kind));
    const auto* queued = std::get_if<JobResult::Cancelled>(&results.at("queued").kind);
    ASSERT_TRUE(queued) << "the cancelled job ran";
    EXPECT_EQ(queued->task_name, "echo");
    EXPECT_EQ(queued->wall_time_ns, 0u);

    // The child is free again for the next job.
    ASSERT_TRUE(run.jobs.send(job("after", "echo")));
    EXPECT_NE(result_text(run.next()).find("echo-result"), std::string::npos);
}

TEST_F(PreforkTest, ChildKilledWhileRunningIsReportedAndReplaced) {
    setenv("KESTRO_CLAIM_OWNER", "inherited", 1);
    setenv("KESTRO_STEP_STORE", "inherited", 1);
    RunningPool run(1, app());
    ASSERT_TRUE(run.jobs.send(job("k1", "wait")));
    std::string pid_text;
    for (int i = 0; i < 3000 && pid_text.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        std::ifstream(gate() + ".pid") >> pid_text;
    }
    ASSERT_FALSE(pid_text.empty());
    ::kill(std::stoi(pid_text), SIGKILL);
    auto r = run.next();
    const auto& f = std::get<JobResult::Failure>(r.kind);
    EXPECT_EQ(f.error, "prefork child 0 was killed by signal 9 (SIGKILL) while running job k1");
    EXPECT_TRUE(f.should_retry);
    EXPECT_FALSE(f.timed_out);

    std::ofstream(gate()) << "open";
    ASSERT_TRUE(run.jobs.send(job("k2", "wait")));
    EXPECT_NE(result_text(run.next()).find("released"), std::string::npos);

    // Without a claim owner or a store the restarted child does not inherit the worker's own.
    ASSERT_TRUE(run.jobs.send(job("k3", "owner")));
    EXPECT_NE(result_text(run.next()).find("<none> store=<none>"), std::string::npos);
}

// A job whose frame cannot be written never reached a child, so it is not failed: the child that could
// not take it (here one that closed its input) is killed and restarted, and the job goes back to the
// worker under its claim, or, for a pool with no worker behind it, to the restarted child.
TEST_F(PreforkTest, AJobWhoseFrameCannotBeWrittenIsNotFailed) {
    for (const bool worker : {true, false}) {
        SCOPED_TRACE(worker ? "handed back" : "given to a live child");
        const auto marker = dir.file("closed-once");
        const auto closed = dir.file("input-closed");
        std::filesystem::remove(marker);
        std::filesystem::remove(closed);
        // The first child says hello and closes its input; the ones after it are the real child.
        setenv("KESTRO_PYTHON",
               script("closes_input.sh",
                      "if [ -e " + marker + " ]; then exec /usr/bin/python3 \"$@\"; fi; touch " + marker +
                          R"(; printf '{"type":"hello","executor_id":"x","sdk":"sh","version":"1","tasks":[],"slots":1,"protocol_version":1}\n'; read ack; exec 0<&-; touch )" + closed + "; exec sleep 30")
                   .c_str(),
               1);
        std::mutex mutex;
        std::vector<std::string> handed_back;
        scheduler::HandBack hand_back;
        if (worker)
            hand_back = [&](const Job& j, scheduler::HandBackWhy) {
                std::lock_guard lock(mutex);
                handed_back.push_back(j.id);
            };
        RunningPool run(1, app(), {}, false, nullptr, {}, {}, hand_back);
        for (int i = 0; i < 3000 && !std::filesystem::exists(closed); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(std::filesystem::exists(closed));
        ASSERT_TRUE(run.jobs.send(job("unsent", "echo")));
        if (worker) {
            EXPECT_FALSE(run.results.receive_for(2s)) << "a job that never reached a child was reported";
            std::lock_guard lock(mutex);
            EXPECT_EQ(handed_back, std::vector<std::string>{"unsent"});
        } else {
            auto r = run.next();
            EXPECT_EQ(r.job_id(), "unsent");
            EXPECT_NE(result_text(r).find("echo-result"), std::string::npos);
        }
        ASSERT_TRUE(run.jobs.send(job("after", "echo")));
        EXPECT_NE(result_text(run.next()).find("echo-result"), std::string::npos);
    }
}

TEST_F(PreforkTest, AnswerUnderAStaleLeaseIsRefused) {
    RunningPool run(1, app());
    run.leases->set("L", 1);
    ASSERT_TRUE(run.jobs.send(job("L", "wait")));
    for (int i = 0; i < 3000 && !std::filesystem::exists(gate() + ".pid"); ++i) std::this_thread::sleep_for(10ms);
    run.leases->set("L", 2);  // re-dispatched elsewhere meanwhile
    std::ofstream(gate()) << "open";
    // The stale answer never arrives; the child's slot is free again for the next job.
    ASSERT_TRUE(run.jobs.send(job("M", "echo")));
    auto r = run.next();
    EXPECT_EQ(r.job_id(), "M");
}

// Hands out a fixed list of recorded steps; commits are not expected here.
struct RecordedSteps : StepRelay {
    std::vector<step::StepRecord> records;
    protocol::scheduler::StepAck commit_step(const RelayedStepCommit& r) override {
        return protocol::scheduler::StepAck{.job_id = r.job_id, .seq = r.seq, .ok = false};
    }
    Result<std::vector<step::StepRecord>> job_steps_or_error(const std::string&) override { return records; }
};

TEST_F(PreforkTest, JobsWhoseStepsCannotBeHandedOverAreFailedNotDispatched) {
    {
        RunningPool run(1, app(), {}, true);  // offers steps, but no relay installed
        ASSERT_TRUE(run.jobs.send(job("s1", "echo")));
        auto r = run.next();
        const auto& f = std::get<JobResult::Failure>(r.kind);
        EXPECT_EQ(f.error,
                  "the steps job s1 already committed could not be read, so it was not dispatched: the attach has not "
                  "installed its step channel yet");
        EXPECT_TRUE(f.should_retry);
    }
    auto relay = std::make_shared<RecordedSteps>();
    RunningPool run(1, app(), {}, true, relay);
    ASSERT_TRUE(run.jobs.send(job("s2", "echo")));  // nothing recorded: runs
    EXPECT_NE(result_text(run.next()).find("echo-result"), std::string::npos);
    relay->records.push_back(step::StepRecord{.job_id = "s3", .seq = 0, .step_key = "fetch"});
    ASSERT_TRUE(run.jobs.send(job("s3", "echo")));  // the child does not claim "steps"
    auto r = run.next();
    EXPECT_NE(std::get<JobResult::Failure>(r.kind).error.find("cannot replay the 1 step(s) already committed"),
              std::string::npos);
}

// Threads of this process, and its virtual size in kB.
std::pair<std::size_t, long> thread_count_and_vm_kb() {
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
    std::ifstream status("/proc/self/status");
    long vm_kb = 0;
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmSize:")) vm_kb = std::stol(line.substr(7));
    return {threads, vm_kb};
}

// Every restart joins the dead child's reader: a long run of restarts keeps neither threads nor stacks.
// The failure names how the child ended.
TEST_F(PreforkTest, RestartsLeaveThreadsAndAddressSpaceFlat) {
    RunningPool run(1, app());
    auto die = [&](int n) {
        const std::string id = "d" + std::to_string(n);
        ASSERT_TRUE(run.jobs.send(job(id, "die")));
        auto r = run.next();
        ASSERT_TRUE(std::holds_alternative<JobResult::Failure>(r.kind)) << id;
        EXPECT_EQ(std::get<JobResult::Failure>(r.kind).error,
                  "prefork child 0 exited with code 3 while running job " + id);
    };
    for (int n = 0; n < 2; ++n) die(n);  // warm up: the first restarts settle allocator arenas
    const auto [threads, vm_kb] = thread_count_and_vm_kb();
    for (int n = 2; n < 22; ++n) die(n);
    const auto [threads_after, vm_kb_after] = thread_count_and_vm_kb();
    // The reader of the last death may still be finishing; 20 unjoined readers would add 20 threads and
    // 20 stacks of 8 MB.
    EXPECT_LE(threads_after, threads + 1);
    EXPECT_LT(vm_kb_after - vm_kb, 3 * 8 * 1024) << vm_kb << " kB before, " << vm_kb_after << " kB after";
    ASSERT_TRUE(run.jobs.send(job("alive", "echo")));
    EXPECT_NE(result_text(run.next()).find("echo-result"), std::string::npos);
}

// A frame over a limit in either direction fails its own job for good with the limit and the size; the
// child that would have carried it lives on, and jobs on other children are untouched.
TEST_F(PreforkTest, FramesOverTheLimitFailOnlyTheirJob) {
    constexpr std::size_t kLimit = protocol::MAX_FRAME_PAYLOAD_BYTES;
    attach_test::LogLines lines(log::kPrefork);
    RunningPool run(2, app());
    auto pid_of_child = [&](const std::string& id) {
        EXPECT_TRUE(run.jobs.send(job(id, "pid")));
        return result_text(run.next());
    };
    // Both children up: a job sent alone then goes to child 0, the first idle one.
    for (int i = 0; i < 3000 && lines.count("prefork pool running with 2 children") == 0; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(lines.count("prefork pool running with 2 children"), 1u);
    const auto pid = pid_of_child("pid0");

    // Child 0 busy, so the job beside the refused one runs on child 1.
    ASSERT_TRUE(run.jobs.send(job("busy", "wait")));
    for (int i = 0; i < 3000 && !std::filesystem::exists(gate() + ".pid"); ++i) std::this_thread::sleep_for(10ms);
    auto oversized = job("p1", "echo");
    oversized.payload.assign(kLimit + 1, 0);
    ASSERT_TRUE(run.jobs.send(std::move(oversized)));
    ASSERT_TRUE(run.jobs.send(job("beside", "echo")));
    std::map<std::string, JobResult> results;
    for (int n = 0; n < 2; ++n) {
        auto r = run.next();
        results.emplace(r.job_id(), std::move(r));
    }
    ASSERT_EQ(results.count("p1"), 1u);
    const auto& refused = std::get<JobResult::Failure>(results.at("p1").kind);
    EXPECT_EQ(refused.error,
              "the payload of job p1 is 67108865 bytes, over the 67108864 byte frame limit, so it cannot be sent to a "
              "prefork child");
    EXPECT_FALSE(refused.should_retry);
    EXPECT_NE(result_text(results.at("beside")).find("echo-result"), std::string::npos);
    std::ofstream(gate()) << "open";
    EXPECT_NE(result_text(run.next()).find("released"), std::string::npos);

    struct Case {
        Job job;
        std::string error;  // a part of the failure's text
        bool should_retry;
    };
    auto at_limit = job("p2", "echo");
    at_limit.payload.assign(kLimit, 0);  // the largest payload a child reads: sent, then not unpicklable
    auto long_header = job("h1", "echo");
    long_header.metadata = std::string(70000, 'm');
    const Case cases[] = {
        {at_limit, "UnpicklingError", true},
        {long_header, "the job frame of job h1 has a header of 70", false},
        {job("r1", "big_result"), " bytes, over the 67108864 byte frame limit, so it cannot be sent back from the "
                                  "prefork child", false},
        {job("e1", "long_error"), "characters cut", true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(run.jobs.send(Job(c.job)));
        auto r = run.next();
        ASSERT_TRUE(std::holds_alternative<JobResult::Failure>(r.kind)) << c.job.id;
        const auto& f = std::get<JobResult::Failure>(r.kind);
        EXPECT_NE(f.error.find(c.error), std::string::npos) << c.job.id << ": " << f.error.substr(0, 300);
        EXPECT_EQ(f.should_retry, c.should_retry) << c.job.id;
        EXPECT_EQ(pid_of_child("after-" + c.job.id), pid)
            << "the child was replaced after " << c.job.id << "; the pool said:\n"
            << fmt::format("{}", fmt::join(lines.lines(), "\n"));
    }
    // The shortened failure text keeps the exception at its end.
    ASSERT_TRUE(run.jobs.send(job("e2", "long_error")));
    auto r = run.next();
    EXPECT_TRUE(std::get<JobResult::Failure>(r.kind).error.find(" the end") != std::string::npos);
}

TEST_F(PreforkTest, PoolWithoutAppPathSaysSoOnce) {
    attach_test::LogLines lines(log::kPrefork);
    {
        RunningPool run(2, "");
        ASSERT_TRUE(run.jobs.send(job("n1", "echo")));
        EXPECT_NE(std::get<JobResult::Failure>(run.next().kind).error.find("task 'echo' not registered"),
                  std::string::npos);
    }
    EXPECT_EQ(lines.count("prefork pool started without an app_path"), 1u);
    RunningPool run(1, app());
    run.stop();
    EXPECT_EQ(lines.count("prefork pool started without an app_path"), 1u);
}

TEST_F(PreforkTest, UnloadableApplicationIsNamedInTheLog) {
    attach_test::LogLines lines(log::kPrefork);
    RunningPool run(2, "no_such_app_module");
    run.task.join();
    EXPECT_EQ(lines.count("[kestro] failed to spawn prefork child 1: child could not start: cannot load application "
                          "'no_such_app_module': ModuleNotFoundError: No module named 'no_such_app_module'"),
              1u);
    EXPECT_EQ(lines.count("[kestro] no prefork children started, aborting"), 1u);
}

TEST_F(PreforkTest, NoChildStartsThePoolEnds) {
    const auto dead = script("dead.sh", "exit 3");
    setenv("KESTRO_PYTHON", dead.c_str(), 1);
    RunningPool run(2, app());
    run.task.join();  // ends by itself
    EXPECT_FALSE(run.jobs.send(job("x", "echo")));
    // What the worker raises: the first child's error, and the two settings that decide how children start.
    EXPECT_EQ(run.pool->start_failure(), "no prefork child could start: child handshake failed: peer closed the "
                                         "connection (interpreter \"" + dead + "\", app_path \"" + app() + "\")");
    setenv("KESTRO_PYTHON", "/usr/bin/python3", 1);
    RunningPool healthy(1, app());
    healthy.stop();
    EXPECT_FALSE(healthy.pool->start_failure());
}


// What a pool handed back, in order, and why.
struct HandedBack {
    std::mutex mutex;
    std::vector<std::pair<std::string, scheduler::HandBackWhy>> jobs;

    scheduler::HandBack hook() {
        return [this](const Job& j, scheduler::HandBackWhy why) {
            std::lock_guard lock(mutex);
            jobs.emplace_back(j.id, why);
        };
    }
    std::vector<std::pair<std::string, scheduler::HandBackWhy>> within(std::chrono::milliseconds bound, std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + bound;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (jobs.size() >= n || std::chrono::steady_clock::now() >= end) return jobs;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
};

// A frozen child (SIGSTOP) with a frame larger than its pipe: writing it holds back neither the other
// child's jobs nor its cancels; the frozen child is killed once it has not taken its frame in within the
// bound, and its job goes back uncounted, to run on a child that can.
TEST_F(PreforkTest, AChildThatDoesNotReadHoldsBackNoOtherChild) {
    HandedBack back;
    RunningPool run(2, app(), {}, false, nullptr, {}, {}, back.hook());
    for (int i = 0; i < 3000 && run.pool->room(0) != 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(run.pool->room(0), 2u) << "the children did not both say hello";
    ASSERT_TRUE(run.jobs.send(job("busy", "wait")));
    const pid_t busy = pid_in(gate() + ".pid");
    ASSERT_GT(busy, 0);
    // The other child, the only free one, is frozen.
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        pid_t parent = 0;
        std::istringstream(line.substr(close + 2)) >> state >> parent;
        if (parent == getpid() && std::stoi(name) != busy) children.push_back(std::stoi(name));
    }
    ASSERT_EQ(children.size(), 1u);
    const pid_t frozen = children[0];
    ASSERT_NO_FATAL_FAILURE(stop_process(frozen));
    Job big = job("big", "echo");
    big.payload.assign(2 << 20, 'x');
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.jobs.send(big));
    std::this_thread::sleep_for(300ms);
    // The busy child's cancel is routed, and the next jobs run there, while the frame waits.
    run.pool->cancel("busy");
    auto cancelled = run.next();
    EXPECT_EQ(cancelled.job_id(), "busy");
    if (auto* f = std::get_if<JobResult::Failure>(&cancelled.kind)) ADD_FAILURE() << f->error;
    EXPECT_TRUE(std::holds_alternative<JobResult::Cancelled>(cancelled.kind));
    for (const char* id : {"beside-1", "beside-2"}) {
        ASSERT_TRUE(run.jobs.send(job(id, "echo")));
        auto r = run.next();
        EXPECT_EQ(r.job_id(), id);
        if (auto* f = std::get_if<JobResult::Failure>(&r.kind)) ADD_FAILURE() << f->error;
        else EXPECT_NE(result_text(r).find("echo-result"), std::string::npos);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, kTakeInBound - 1s);
    // The bound: the frozen child is killed, its job handed back, nothing reported for it.
    const auto handed = back.within(kTakeInBound + 5s, 1);
    const auto took = std::chrono::steady_clock::now() - sent_at;
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], std::make_pair(std::string("big"), scheduler::HandBackWhy::Undelivered));
    EXPECT_GE(took, kTakeInBound - 100ms);
    EXPECT_FALSE(run.results.receive_for(500ms));
    for (int i = 0; i < 500 && ::kill(frozen, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(::kill(frozen, 0), -1) << "the frozen child was not killed and reaped";
    ASSERT_TRUE(run.jobs.send(job("after", "echo")));
    EXPECT_NE(result_text(run.next()).find("echo-result"), std::string::npos);
}

// A child that dies before it has taken in its job's frame (frozen, then killed: the frame still in its
// pipe) never had the job: it goes back uncounted, with no report. One it took in and died on is reported
// (ChildKilledWhileRunningIsReportedAndReplaced).
TEST_F(PreforkTest, AChildDeadBeforeTakingInItsFrameNeverHadTheJob) {
    HandedBack back;
    RunningPool run(1, app(), {}, false, nullptr, {}, {}, back.hook());
    ASSERT_TRUE(run.jobs.send(job("first", "wait")));
    const pid_t child = pid_in(gate() + ".pid");
    ASSERT_GT(child, 0);
    std::ofstream(gate()) << "open";
    ASSERT_NE(result_text(run.next()).find("released"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(stop_process(child));
    ASSERT_TRUE(run.jobs.send(job("unread", "echo")));
    // On the child (its one child no longer free), so written: a small frame goes into the pipe as it is
    // put there, and is left in it.
    for (int i = 0; i < 3000 && run.pool->room(0) != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(run.pool->room(0), 0u);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    const auto handed = back.within(15s, 1);
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0], std::make_pair(std::string("unread"), scheduler::HandBackWhy::Undelivered));
    auto r = run.results.receive_for(500ms);
    EXPECT_FALSE(r) << "a job its child never took in was reported: " << r->job_id();
    ASSERT_TRUE(run.jobs.send(job("after", "echo")));
    EXPECT_NE(result_text(run.next()).find("echo-result"), std::string::npos);
}

// A child that takes in the header of each job's frame and the first bytes of its payload, then, as the
// task name says: "exit"s, "close"s its input and lives on, or "stall"s (reads no more, holding its input).
constexpr const char* kPartReader = R"(
import json, os, time
def line():
    data = b""
    while not data.endswith(b"\n"):
        byte = os.read(0, 1)
        if not byte:
            os._exit(0)
        data += byte
    return json.loads(data)
os.write(1, json.dumps({"type": "hello", "executor_id": "part", "sdk": "fake", "version": "0", "tasks": [],
                        "slots": 1, "protocol_version": 1, "capabilities": []}).encode() + b"\n")
line()
while True:
    h = line()
    if h["type"] != "job":
        continue
    os.read(0, 4096)
    if h["task_name"] == "exit":
        os._exit(3)
    if h["task_name"] == "close":
        os.close(0)
    time.sleep(3600)
)";

// A child dies under a job once it took in any of its frame: dead of itself, or killed for a broken
// input, the job is reported as failed (it counts, and may be retried); only a child the pool killed for
// taking in nothing more of its frame within the bound never had the job, which goes back uncounted.
TEST_F(PreforkTest, AChildThatTookInPartOfItsFrameHadTheJob) {
    setenv("KESTRO_PYTHON", fake_child(kPartReader).c_str(), 1);
    HandedBack back;
    RunningPool run(1, app(), {}, false, nullptr, {}, {}, back.hook());
    struct Case {
        const char* task;
        bool counts;
    };
    std::size_t handed_back = 0;
    for (const Case c : {Case{"exit", true}, Case{"close", true}, Case{"stall", false}}) {
        SCOPED_TRACE(c.task);
        Job big = job(std::string("part-") + c.task, c.task);
        big.payload.assign(2 << 20, 'x');
        ASSERT_TRUE(run.jobs.send(big));
        if (c.counts) {
            auto r = run.results.receive_for(kTakeInBound + 10s);
            ASSERT_TRUE(r) << "nothing reported";
            EXPECT_EQ(r->job_id(), big.id);
            const auto* f = std::get_if<JobResult::Failure>(&r->kind);
            ASSERT_NE(f, nullptr);
            EXPECT_NE(f->error.find("while running job " + big.id), std::string::npos) << f->error;
            EXPECT_TRUE(f->should_retry);
            EXPECT_FALSE(f->timed_out);
        } else {
            const auto handed = back.within(kTakeInBound + 10s, handed_back + 1);
            ASSERT_EQ(handed.size(), handed_back + 1);
            EXPECT_EQ(handed.back(), std::make_pair(big.id, scheduler::HandBackWhy::Undelivered));
            auto r = run.results.receive_for(500ms);
            EXPECT_FALSE(r) << "a job its child was killed for stalling on was reported: " << r->job_id();
            ++handed_back;
        }
        std::lock_guard lock(back.mutex);
        EXPECT_EQ(back.jobs.size(), handed_back);
    }
}

// Once a stop begins (here the end of the job stream, as the worker's drain starts), the jobs waiting for a
// child are kept for the worker at once and the children get their shutdown: the busy one ends after its
// job, without a job started after it.
TEST_F(PreforkTest, AStopKeepsTheJobsWaitingForAChildForTheWorkerAtOnce) {
    HandedBack back;
    RunningPool run(1, app(), {}, false, nullptr, {}, {}, back.hook());
    ASSERT_TRUE(run.jobs.send(job("busy", "wait")));
    ASSERT_GT(pid_in(gate() + ".pid"), 0);
    ASSERT_TRUE(run.jobs.send(job("waiting-1", "echo")));
    ASSERT_TRUE(run.jobs.send(job("waiting-2", "echo")));
    std::this_thread::sleep_for(300ms);
    run.jobs.release();
    // Kept for the worker, which hands them back as they come: the pool's task makes no store call at a stop,
    // so a store slow or away holds back no child's shutdown.
    std::vector<std::string> kept;
    for (int i = 0; i < 200 && kept.size() < 2; ++i) {
        for (const auto& j : run.pool->take_unstarted()) kept.push_back(j.id);
        if (kept.size() < 2) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"waiting-1", "waiting-2"}));
    EXPECT_TRUE(back.within(0ms, 0).empty());
    std::ofstream(gate()) << "open";
    auto r = run.next();
    EXPECT_EQ(r.job_id(), "busy");
    EXPECT_TRUE(run.returns_within(5s));
    EXPECT_FALSE(run.results.receive_for(200ms));
    EXPECT_TRUE(run.pool->take_unstarted().empty());
}

// The worker's bound on what it takes: the children that said hello and are free, less the jobs sent and
// not yet on a child; none once a stop has begun.
TEST_F(PreforkTest, RoomIsTheFreeChildrenLessTheJobsOnTheirWay) {
    RunningPool run(2, app());
    auto room_becomes = [&](std::uint64_t sent, std::uint64_t want) {
        for (int i = 0; i < 3000 && run.pool->room(sent) != want; ++i) std::this_thread::sleep_for(10ms);
        return run.pool->room(sent) == want;
    };
    EXPECT_TRUE(room_becomes(0, 2));
    EXPECT_EQ(run.pool->room(1), 1u);  // one on its way
    ASSERT_TRUE(run.jobs.send(job("busy", "wait")));
    ASSERT_GT(pid_in(gate() + ".pid"), 0);
    EXPECT_TRUE(room_becomes(1, 1));
    EXPECT_EQ(run.pool->room(2), 0u);
    std::ofstream(gate()) << "open";
    (void)run.next();
    EXPECT_TRUE(room_becomes(1, 2));
    run.pool->request_stop();
    EXPECT_EQ(run.pool->room(1), 0u);
}

}  // namespace
}  // namespace kestro::worker::prefork
