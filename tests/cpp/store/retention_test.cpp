// The retention dry run against the sweep it forecasts, on every store.
#include "tests/cpp/store/store_suite.hpp"

namespace kestro::test {
namespace {

constexpr std::int64_t kHour = 3'600'000;

class RetentionSuite : public StoreSuite {
protected:
    // Every record below gets a millisecond of its own, so a cutoff can name exactly one of them.
    static void next_ms() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

    Job pending(std::optional<std::int64_t> result_ttl_ms = {}) {
        NewJob j;
        j.task_name = "t";
        j.queue = "q";
        j.max_retries = 0;
        j.timeout_ms = 60'000;
        j.result_ttl_ms = result_ttl_ms;
        return ok(store->enqueue(std::move(j)));
    }

    // An archived (cancelled) job; returns its completed_at.
    std::int64_t archived(std::optional<std::int64_t> result_ttl_ms = {}) {
        const Job j = pending(result_ttl_ms);
        EXPECT_TRUE(ok(store->cancel_job(j.id, std::nullopt)));
        auto done = ok(store->get_job(j.id, std::nullopt));
        next_ms();
        return done && done->completed_at ? *done->completed_at : -1;
    }

    // A dead letter; returns its failed_at.
    std::int64_t dead(std::optional<std::int64_t> result_ttl_ms = {}) {
        const Job j = pending(result_ttl_ms);
        ok(store->move_to_dead_letter(j, "boom", std::nullopt, false));
        next_ms();
        for (const auto& e : ok(store->dead_letters(100, 0, std::nullopt)))
            if (e.original_job_id == j.id) return e.failed_at;
        ADD_FAILURE() << "no dead letter for " << j.id;
        return -1;
    }

    std::int64_t log_line(const std::string& job_id) {
        ok(store->write_task_log(job_id, "t", "INFO", "line", std::nullopt, std::nullopt));
        next_ms();
        return ok(store->get_task_logs(job_id, std::nullopt)).at(0).logged_at;
    }

    std::int64_t metric(const std::string& task) {
        ok(store->record_metric(task, "j", 1000, 0, true, std::nullopt));
        next_ms();
        return ok(store->get_metrics(task, 0, std::nullopt)).at(0).recorded_at;
    }

    std::int64_t job_error() {
        const Job j = pending();
        ok(store->record_job_error(j.id, 1, "boom", std::nullopt));
        next_ms();
        return ok(store->get_job_errors(j.id, std::nullopt)).at(0).failed_at;
    }

    // The dry run at now, then the sweep the maintenance runs with the same cutoffs.
    std::pair<RetentionCounts, RetentionCounts> dry_run_then_sweep(const RetentionCutoffs& c) {
        const RetentionCounts dry = ok(store->retention_counts(c, now_ms()));
        RetentionCounts swept;
        swept.archived_jobs = static_cast<std::int64_t>(ok(store->purge_completed_with_ttl(c.archived_jobs)));
        swept.dead_letter = static_cast<std::int64_t>(ok(store->purge_dead_with_ttl(c.dead_letter)));
        if (c.task_logs) swept.task_logs = static_cast<std::int64_t>(ok(store->purge_task_logs(*c.task_logs)));
        if (c.task_metrics)
            swept.task_metrics = static_cast<std::int64_t>(ok(store->purge_metrics(*c.task_metrics)));
        if (c.job_errors) swept.job_errors = static_cast<std::int64_t>(ok(store->purge_job_errors(*c.job_errors)));
        return {dry, swept};
    }
};
KESTRO_ON_EVERY_STORE(RetentionSuite);

void expect_counts(const RetentionCounts& got, const RetentionCounts& want, const char* what) {
    EXPECT_EQ(got.archived_jobs, want.archived_jobs) << what << ": archived jobs";
    EXPECT_EQ(got.dead_letter, want.dead_letter) << what << ": dead letters";
    EXPECT_EQ(got.task_logs, want.task_logs) << what << ": task logs";
    EXPECT_EQ(got.task_metrics, want.task_metrics) << what << ": task metrics";
    EXPECT_EQ(got.job_errors, want.job_errors) << what << ": job errors";
}

// Three records of each kind one millisecond apart, the cutoff on the middle one: each count of the
// dry run is what the sweep then deletes. Entries with a time-to-live of their own go when it ran out,
// window or not, and outlive a window that has passed over them.
TEST_P(RetentionSuite, DryRunCountsWhatTheSweepThenDeletes) {
    (void)archived(kHour);
    (void)dead(kHour);
    (void)archived(1);
    (void)dead(1);
    std::int64_t archived_at = 0, dead_at = 0, logs_at = 0, metrics_at = 0, errors_at = 0;
    for (int i = 0; i < 3; ++i) {
        const std::int64_t a = archived(), d = dead(), l = log_line("j" + std::to_string(i)),
                           m = metric("m" + std::to_string(i)), e = job_error();
        if (i == 1) std::tie(archived_at, dead_at, logs_at, metrics_at, errors_at) = std::tie(a, d, l, m, e);
    }
    // A dead letter's job is archived as well, beside the archived job made with it.
    // Redis purges the log lines and metrics recorded at the cutoff too; the SQL stores keep them.
    const std::int64_t at_cutoff = is_redis() ? 1 : 0;

    // The archive and dead-letter windows off: only the two expired time-to-lives go.
    auto [dry, swept] = dry_run_then_sweep({std::nullopt, std::nullopt, logs_at, metrics_at, errors_at});
    expect_counts(dry, swept, "windows off");
    expect_counts(dry, {2, 1, 1 + at_cutoff, 1 + at_cutoff, 1}, "windows off");

    // The windows on: the record before the cutoff goes, the hour-long time-to-lives stay.
    std::tie(dry, swept) = dry_run_then_sweep({archived_at, dead_at, std::nullopt, std::nullopt, std::nullopt});
    expect_counts(dry, swept, "windows on");
    expect_counts(dry, {2, 1, 0, 0, 0}, "windows on");
    EXPECT_EQ(ok(store->list_archived(100, 0, std::nullopt)).size(), 6u);
    EXPECT_EQ(ok(store->dead_letters(100, 0, std::nullopt)).size(), 3u);
}

}  // namespace
}  // namespace kestro::test
