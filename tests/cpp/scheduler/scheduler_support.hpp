#pragma once
// Shared by the scheduler tests: a real SQLite store in a temp folder, a scheduler state on it, and a
// test executor pool that consumes the dispatch channel on threads of its own.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "core/scheduler/executor_pool.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/storage/postgres/pg_connection.hpp"
#include "core/storage/postgres/pg_schema.hpp"
#include "core/storage/postgres/pg_storage.hpp"
#include "core/storage/redis/redis_storage.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "tests/cpp/support/test_env.hpp"

namespace kestro::scheduler::test {

// Runs every dispatched job on one of `threads` threads and reports what `outcome` makes of it
// (a success by default). Counts the runs of each job.
class TestExecutorPool : public ExecutorPool {
public:
    using Outcome = std::function<JobResult(const Job&)>;

    explicit TestExecutorPool(std::size_t threads, Outcome outcome = {})
        : threads_(threads), outcome_(std::move(outcome)) {}

    PoolTask start(ChannelReceiver<Job> dispatch, ChannelSender<JobResult> results) override {
        ++starts_;
        auto rx = std::make_shared<ChannelReceiver<Job>>(std::move(dispatch));
        auto rx_mutex = std::make_shared<std::mutex>();
        return [this, rx, rx_mutex, results = std::move(results)]() mutable {
            std::vector<std::thread> workers;
            for (std::size_t i = 0; i < threads_; ++i)
                workers.emplace_back([this, rx, rx_mutex, results]() mutable {
                    for (;;) {
                        std::expected<Job, RecvError> job;
                        {
                            std::lock_guard lock(*rx_mutex);
                            job = rx->receive_for(std::chrono::milliseconds(20));
                        }
                        if (!job) {
                            if (job.error() == RecvError::Disconnected) break;
                            continue;
                        }
                        {
                            std::lock_guard lock(mutex_);
                            ++runs_[job->id];
                        }
                        JobResult r = outcome_ ? outcome_(*job)
                                               : JobResult{JobResult::Success{job->id, job->task_name, std::nullopt, 1}};
                        if (!results.send(std::move(r))) break;
                    }
                });
            for (auto& w : workers) w.join();
        };
    }
    void request_stop() override {}
    void cancel(const std::string&) override {}
    void set_shared(std::shared_ptr<LeaseTable>) override {}

    std::unordered_map<std::string, int> runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    int starts() const { return starts_; }

private:
    std::size_t threads_;
    Outcome outcome_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, int> runs_;
    std::atomic<int> starts_{0};
};

// Collects log records while alive.
class LogCapture {
public:
    LogCapture() {
        log::set_max_level(log::Level::Debug);
        previous_ = log::set_sink([this](const log::Record& r) {
            std::lock_guard lock(mutex_);
            records_.push_back({r.level, std::string(r.target), std::string(r.message)});
        });
    }
    ~LogCapture() { log::set_sink(std::move(previous_)); }

    struct Line {
        log::Level level;
        std::string target;
        std::string message;
    };
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    bool contains(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& r : records_)
            if (r.message.find(text) != std::string::npos) return true;
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> records_;
    log::Sink previous_;
};

// Unwraps a Result in a test, failing with the error's message.
template <class T>
T ok(Result<T> r) {
    if (!r) {
        ADD_FAILURE() << r.error().message();
        throw std::runtime_error(r.error().message());
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A scheduler state on a migrated SQLite file of its own.
class SchedulerStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = sqlite::SqliteStorage::open(dir.file("kestro.db"), 8, true);
        ASSERT_TRUE(opened) << opened.error().message();
        sqlite_ = *opened;
        storage = std::make_unique<Storage>(Storage::Backend{sqlite_});
        config.max_in_flight = 8;
    }

    void TearDown() override {
        if (redis_) {
            state_.reset();
            storage.reset();
            if (auto c = redis_->connect(); c)
                if (auto keys = redis::scan_keys(**c, redis_prefix_ + "*"); keys)
                    for (const auto& key : *keys) (void)(*c)->command({"DEL", key});
        }
        if (pg_schema_.empty()) return;
        state_.reset();
        storage.reset();  // closes the pool before its schema goes
        auto admin = postgres::PgConnection::connect(*kestro::test::pg_url());
        ASSERT_TRUE(admin) << admin.error().message();
        EXPECT_TRUE(admin->execute_raw("DROP SCHEMA IF EXISTS " + postgres::quote_pg_identifier(pg_schema_) + " CASCADE"));
    }

    // Moves `storage` to a PostgreSQL schema of its own (before the state is built); false, with the
    // test skipped, outside make test. The raw-SQL helpers below stay on the SQLite file.
    bool use_postgres() {
        auto url = kestro::test::pg_url();
        if (!url) return false;
        pg_schema_ = kestro::test::unique_name("kt_sched_");
        auto opened = postgres::PostgresStorage::open(*url, 8, pg_schema_, true);
        EXPECT_TRUE(opened) << opened.error().message();
        if (!opened) return false;
        storage = std::make_unique<Storage>(Storage::Backend{*opened});
        return true;
    }

    // The same on the test Redis server, under a key prefix of its own.
    bool use_redis() {
        auto url = kestro::test::redis_url();
        if (!url) return false;
        redis_prefix_ = kestro::test::unique_name("ts") + ":";
        auto opened = redis::RedisStorage::open(*url, redis_prefix_);
        EXPECT_TRUE(opened) << opened.error().message();
        if (!opened) return false;
        redis_ = *opened;
        storage = std::make_unique<Storage>(Storage::Backend{redis_});
        return true;
    }

    // Moves `storage` to the store named "sqlite", "postgres" or "redis"; false when its server is not
    // running (outside make test).
    bool use_store(const std::string& kind) {
        if (kind == "postgres") return use_postgres();
        if (kind == "redis") return use_redis();
        return true;
    }

    // The state is built on first use, so a test can shape `config` and `queues` first.
    SchedulerState& state() {
        if (!state_) state_ = new_scheduler_state(storage->clone(), queues, config, std::nullopt);
        return *state_;
    }
    std::shared_ptr<SchedulerState> shared_state() {
        state();
        return state_;
    }

    Job enqueue(const std::string& task, const std::string& queue = "default", std::int64_t delay_ms = 0,
                std::int32_t max_retries = 3) {
        NewJob job;
        job.task_name = task;
        job.queue = queue;
        job.max_retries = max_retries;
        job.timeout_ms = 300'000;
        job.scheduled_at = saturating_add(now_ms(), delay_ms);
        return ok(storage->enqueue(std::move(job)));
    }

    Job stored(const std::string& id) {
        auto job = ok(storage->get_job(id, std::nullopt));
        EXPECT_TRUE(job) << id;
        return job ? *job : Job{};
    }

    // Raw statements on the same file: setup and fault injection only.
    void sql(const std::string& text) {
        auto lease = sqlite_->checkout();
        ASSERT_TRUE(lease);
        auto done = (*lease)->execute_batch(text);
        ASSERT_TRUE(done) << text << ": " << done.error().message();
    }

    std::int64_t scalar(const std::string& text) {
        auto lease = sqlite_->checkout();
        EXPECT_TRUE(lease);
        if (!lease) return -1;
        auto rows = (*lease)->query(sql::Statement{text, {}, false});
        EXPECT_TRUE(rows) << text;
        if (!rows || rows->empty()) return -1;
        const auto* v = std::get_if<std::int64_t>(&(*rows)[0].values.at(0));
        return v ? *v : -1;
    }

    // Makes the job look as if `queue`'s poller dequeued and claimed it for `owner`.
    std::int64_t run_as(const Job& job, const std::string& owner) {
        auto taken = ok(storage->dequeue({job.queue}, now_ms(), std::nullopt, {}));
        EXPECT_TRUE(taken && taken->id == job.id);
        auto epoch = ok(storage->claim_execution(job.id, owner));
        EXPECT_TRUE(epoch);
        return epoch.value_or(-1);
    }

    // Moves the job's take and claim `ms` into the past: a dead owner took its jobs well before the reap
    // that finds them (one taken after the reap read who is alive is left to the next reap).
    void age_claim(const Job& job, std::int64_t ms = 1000) {
        const std::string back = std::to_string(ms);
        sql("UPDATE jobs SET started_at = started_at - " + back + " WHERE id = '" + job.id + "'");
        sql("UPDATE execution_claims SET claimed_at = claimed_at - " + back + " WHERE job_id = '" + job.id + "'");
    }

    kestro::test::TempDir dir;
    std::unique_ptr<Storage> storage;
    SchedulerConfig config;
    std::vector<std::string> queues{"default"};

private:
    std::shared_ptr<sqlite::SqliteStorage> sqlite_;
    std::string pg_schema_;
    std::shared_ptr<redis::RedisStorage> redis_;
    std::string redis_prefix_;
    std::shared_ptr<SchedulerState> state_;
};

// The maintenance tick runs only the reap, every `reap_every` ticks (0: nothing at all).
inline void only_reap(SchedulerConfig& config, std::uint32_t reap_every) {
    config.reap_interval_ticks = reap_every;
    config.periodic_interval_ticks = 0;
    config.cleanup_interval_ticks = 0;
    config.dlq_auto_retry_interval_ticks = 0;
}

// Only the reap runs, on every tick: the fixture of the tests of orphan recovery and time-outs.
class ReapEveryTickTest : public SchedulerStoreTest {
protected:
    void SetUp() override {
        SchedulerStoreTest::SetUp();
        only_reap(config, 1);
    }
};

}  // namespace kestro::scheduler::test
