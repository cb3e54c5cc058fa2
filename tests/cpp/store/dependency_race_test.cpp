// An enqueue naming a prerequisite while an ending of that prerequisite commits, on PostgreSQL (SQLite
// serialises the two behind its write lock): the ending waits for the enqueue and ends the new
// dependent with it, or the enqueue finds the prerequisite ended and is refused. The new job is never
// left waiting on an ended prerequisite. A second session holding a lock on job_dependencies holds one
// side in the middle of its transaction while the other runs.
#include <atomic>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

using namespace std::chrono_literals;

class DependencyRaceSuite : public PgSessionSuite {
protected:
    Job current(const std::string& id) {
        auto job = ok(store->get_job(id, std::nullopt));
        EXPECT_TRUE(job) << id;
        return job ? *job : Job{};
    }
};
KESTRO_ON_STORES(DependencyRaceSuite, Postgres);

TEST_P(DependencyRaceSuite, ADependentEnqueuedWhileItsPrerequisiteEndsIsEndedOrRefused) {
    using End = std::function<Status(Storage&, const Job&)>;
    struct Case {
        const char* name;
        End end;
        bool running;        // the prerequisite runs under a claim of "w1" (else it stays Pending)
        bool ending_first;   // the ending is held after its archive move, the enqueue comes in then
        const char* reason;  // the dependent's error, "{reason}: {prerequisite}", when it ended
    };
    const auto status_of = [](auto r) -> Status {
        if (!r) return std::unexpected(std::move(r).error());
        return {};
    };
    const EndingFence fence{0, "w1", std::nullopt};
    const Case cases[] = {
        {"cancel_job", [&](Storage& s, const Job& j) { return status_of(s.cancel_job(j.id, std::nullopt)); }, false,
         false, "dependency cancelled"},
        {"cancel_job_first", [&](Storage& s, const Job& j) { return status_of(s.cancel_job(j.id, std::nullopt)); },
         false, true, "dependency cancelled"},
        {"mark_cancelled", [&](Storage& s, const Job& j) { return s.mark_cancelled(j.id, fence, std::nullopt); }, true,
         false, "dependency cancelled"},
        {"move_to_dead_letter",
         [&](Storage& s, const Job& j) { return s.move_to_dead_letter(j, "boom", std::nullopt, false, fence); }, true,
         false, "dependency failed"},
        {"purge_queue", [&](Storage& s, const Job& j) { return status_of(s.purge_queue(j.queue, std::nullopt)); },
         false, false, "dependency cancelled"},
    };
    const std::string table = postgres::quote_pg_identifier(schema_) + ".job_dependencies";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Job prerequisite = enqueue(c.name);
        if (c.running) {
            ASSERT_TRUE(dequeue(c.name));
            ASSERT_TRUE(ok(store->claim_execution(prerequisite.id, "w1")));
        }
        const Job ending_input = current(prerequisite.id);

        // The holding session: SHARE keeps out the enqueue's insert and lets the ending read the table;
        // ACCESS EXCLUSIVE holds the ending at its read of the dependents.
        postgres::PgConnection holder = connect();
        ASSERT_TRUE(holder.begin());
        ASSERT_TRUE(holder.execute_raw(
            fmt::format("LOCK TABLE {} IN {} MODE", table, c.ending_first ? "ACCESS EXCLUSIVE" : "SHARE")));
        const auto holder_pid = pids(holder, "SELECT pg_backend_pid()");
        ASSERT_EQ(holder_pid.size(), 1u);

        std::optional<Result<Job>> enqueued;
        std::optional<Status> ended;
        std::atomic<bool> enqueue_done{false}, ending_done{false};
        auto run_enqueue = [&] {
            NewJob dependent{.task_name = "t", .queue = "dependents"};
            dependent.depends_on = {prerequisite.id};
            enqueued = store->enqueue(dependent);
            enqueue_done = true;
        };
        auto run_ending = [&] {
            ended = c.end(*store, ending_input);
            ending_done = true;
        };
        std::thread first(c.ending_first ? std::function<void()>(run_ending) : std::function<void()>(run_enqueue));
        // The first side waits on the holder, in the middle of its transaction.
        std::vector<std::int64_t> first_pid;
        ASSERT_TRUE(eventually([&] { return !(first_pid = blocked_by(holder_pid)).empty(); }));
        ASSERT_EQ(first_pid.size(), 1u);
        std::thread second(c.ending_first ? std::function<void()>(run_enqueue) : std::function<void()>(run_ending));
        // The second side has either finished or waits too (on the first side's row lock, or the holder).
        std::atomic<bool>& second_done = c.ending_first ? enqueue_done : ending_done;
        ASSERT_TRUE(eventually([&] {
            return second_done || blocked_by({holder_pid[0], first_pid[0]}).size() > 1;
        }));
        ASSERT_TRUE(holder.commit());
        first.join();
        second.join();

        ASSERT_TRUE(ended);
        EXPECT_TRUE(*ended) << ended->error().message();
        ASSERT_TRUE(enqueued);
        if (!*enqueued) {
            EXPECT_TRUE(enqueued->error().is<QueueError::DependencyNotFound>()) << enqueued->error().message();
            continue;
        }
        const Job dependent = current((*enqueued)->id);
        EXPECT_EQ(dependent.status, JobStatus::Cancelled) << "left waiting on an ended prerequisite";
        EXPECT_EQ(dependent.error, fmt::format("{}: {}", c.reason, prerequisite.id));
    }
}

}  // namespace
}  // namespace kestro::test
