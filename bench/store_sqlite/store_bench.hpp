#pragma once
// What the store and scheduler benchmarks share: a scratch folder, run sizes from the environment,
// the real store's operations timed as jobs/s, the bare sqlite3 loops they are measured against, and
// the plain-text table every benchmark prints.
//
// The machine is shared and its load comes and goes, so a rate and its baseline are measured in
// alternating chunks of the same run and summed: a burst of outside work slows both sides alike.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/model/job.hpp"
#include "core/storage/sqlite/sqlite_connection.hpp"
#include "core/storage/sqlite/sqlite_storage.hpp"
#include "core/storage/storage.hpp"
#include "core/util/clock.hpp"
#include "core/util/log.hpp"
#include "core/util/uuid.hpp"

namespace kestro::bench {

inline constexpr const char* kQueue = "default";
inline constexpr const char* kOwner = "bench-worker";

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "bench failed: %s\n", what.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) die(fmt::format("{}: {}", what, r.error().message()));
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A positive size from the environment (longer runs), else `fallback`.
inline std::size_t env_size(const char* name, std::size_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || v == 0) die(fmt::format("{} must be a positive integer, got '{}'", name, text));
    return static_cast<std::size_t>(v);
}

// A fresh folder under the temp dir, removed with its files at the end.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestro-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) die("cannot create a temp folder");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // A new database file name in the folder.
    std::string next_file(const std::string& stem) { return (path_ / fmt::format("{}-{}.db", stem, ++files_)).string(); }

private:
    std::filesystem::path path_;
    int files_ = 0;
};

// Seconds spent in `body`.
template <class F>
double time_of(F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    return spent.count();
}

// Jobs and seconds summed over the chunks of one measurement.
struct Tally {
    std::size_t jobs = 0;
    double seconds = 0;

    void add(std::size_t n, double spent) {
        jobs += n;
        seconds += spent;
    }
    double rate() const { return static_cast<double>(jobs) / std::max(seconds, 1e-9); }
};

// Runs `n` jobs in chunks of `chunk`, alternating `a` and `b` (each called with a chunk size and
// returning its seconds), into their tallies.
template <class A, class B>
void alternate(std::size_t n, std::size_t chunk, Tally& ta, A&& a, Tally& tb, B&& b) {
    for (std::size_t done = 0; done < n; done += chunk) {
        const std::size_t k = std::min(chunk, n - done);
        ta.add(k, a(k));
        tb.add(k, b(k));
    }
}

inline NewJob noop_job() {
    NewJob job;
    job.task_name = "noop";
    job.queue = kQueue;
    job.max_retries = 3;
    job.timeout_ms = 300'000;
    job.scheduled_at = now_ms();
    return job;
}

inline std::vector<NewJob> noop_jobs(std::size_t n) {
    std::vector<NewJob> jobs;
    jobs.reserve(n);
    for (std::size_t i = 0; i < n; ++i) jobs.push_back(noop_job());
    return jobs;
}

// A store on a new migrated file, with as many connections as a worker would hold.
inline Storage open_store(const std::string& path) { return must(Storage::open_sqlite(path, 8, true), "open store"); }

// ---- the real store ----------------------------------------------------------------------------

// Seconds for each operation below.
inline double store_single_enqueue(Storage& store, std::size_t n) {
    return time_of([&] {
        for (std::size_t i = 0; i < n; ++i) must(store.enqueue(noop_job()), "enqueue");
    });
}

inline double store_batch_enqueue(Storage& store, std::size_t n, std::size_t per_call) {
    std::vector<std::vector<NewJob>> calls;
    for (std::size_t done = 0; done < n; done += per_call) calls.push_back(noop_jobs(std::min(per_call, n - done)));
    return time_of([&] {
        for (auto& call : calls) must(store.enqueue_batch(std::move(call)), "enqueue_batch");
    });
}

// Dequeue, execution claim and completion of `n` jobs already Pending, one job at a time, each step
// its own transaction as the scheduler's single-job path takes them.
inline double store_cycle(Storage& store, std::size_t n) {
    const std::vector<std::string> queues{kQueue};
    const Namespace none;
    const LifoMap fifo;
    return time_of([&] {
        for (std::size_t i = 0; i < n; ++i) {
            auto job = must(store.dequeue(queues, now_ms(), none, fifo), "dequeue");
            if (!job) die("dequeue found no job");
            if (!must(store.claim_execution(job->id, kOwner), "claim_execution")) die("claim already held");
            must(store.complete_job(job->id, std::nullopt, EndingFence{job->retry_count, std::string(kOwner)}, none),
                 "complete_job");
        }
    });
}

// The same steps in batches of `per_batch`, as a worker's poll tick and result loop take them:
// dequeue_claim_batch (the jobs taken and claimed in one transaction) and complete_batch.
inline double store_batch_cycle(Storage& store, std::size_t n, std::size_t per_batch) {
    const std::vector<std::string> queues{kQueue};
    const Namespace none;
    const LifoMap fifo;
    return time_of([&] {
        for (std::size_t done = 0; done < n;) {
            auto taken = must(store.dequeue_claim_batch(queues, now_ms(), none, std::min(per_batch, n - done), fifo,
                                                        std::string(kOwner)),
                              "dequeue_claim_batch");
            const auto& jobs = taken.jobs;
            const auto& claims = taken.epochs;
            if (jobs.empty()) die("dequeue_claim_batch found no job");
            std::vector<BatchCompletion> completions;
            for (std::size_t i = 0; i < jobs.size(); ++i) {
                if (i >= claims.size() || !claims[i]) die("batch claim already held");
                completions.push_back(BatchCompletion{.job_id = jobs[i].id,
                                                      .task_name = jobs[i].task_name,
                                                      .result = std::nullopt,
                                                      .wall_time_ns = 0,
                                                      .fence = EndingFence{jobs[i].retry_count, std::string(kOwner)}});
            }
            auto completed = must(store.complete_batch(std::move(completions), none), "complete_batch");
            for (bool ok : completed)
                if (!ok) die("complete_batch left a job out");
            done += jobs.size();
        }
    });
}

// ---- the bare loops ------------------------------------------------------------------------------

// The sqlite3 C API on one connection opened as the store opens its own (foreign keys, busy timeout,
// the four pragmas) but on SQLite's own VFS, on a file the store's migrations built. Statements are
// prepared once.
class BareDb {
public:
    explicit BareDb(const std::string& path) {
        // The store migrates the file, then lets it go before the bare connection opens it.
        { (void)open_store(path); }
        connection_.emplace(must(sqlite::SqliteConnection::open(path, nullptr, sqlite::SqliteConnection::Vfs::Default),
                                 "open bare connection"));
        must(sqlite::apply_pragmas(*connection_), "bare pragmas");
        db_ = connection_->handle();
        begin_ = prepare("BEGIN IMMEDIATE");
        commit_ = prepare("COMMIT");
        insert_ = prepare(
            "INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
            "retry_count, max_retries, timeout_ms, cancel_requested, has_deps) "
            "VALUES (?1, ?2, 'noop', X'', 0, 0, ?3, ?3, 0, 3, 300000, 0, 0)");
        candidate_ = prepare(
            "SELECT id FROM jobs WHERE queue = ?1 AND status = 0 AND scheduled_at <= ?2 "
            "ORDER BY priority DESC, scheduled_at ASC, id ASC LIMIT 1");
        start_ = prepare("UPDATE jobs SET status = 1, started_at = ?1 WHERE id = ?2 AND status = 0");
        read_back_ = prepare("SELECT * FROM jobs WHERE id = ?1");
        claim_ = prepare("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES (?1, ?2, ?3, ?4)");
        read_running_ = prepare("SELECT * FROM jobs WHERE id = ?1 AND status = 1");
        archive_ = prepare(
            "INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
            "started_at, completed_at, retry_count, max_retries, timeout_ms, cancel_requested, namespace) "
            "SELECT id, queue, task_name, payload, 2, priority, created_at, scheduled_at, started_at, ?2, "
            "retry_count, max_retries, timeout_ms, cancel_requested, namespace FROM jobs WHERE id = ?1");
        delete_job_ = prepare("DELETE FROM jobs WHERE id = ?1");
        delete_steps_ = prepare("DELETE FROM job_steps WHERE job_id = ?1");
        delete_claim_ = prepare("DELETE FROM execution_claims WHERE job_id = ?1");
    }
    ~BareDb() {
        for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    }
    BareDb(const BareDb&) = delete;
    BareDb& operator=(const BareDb&) = delete;

    // One job row per transaction.
    double single_inserts(std::size_t n) {
        return time_of([&] {
            for (std::size_t i = 0; i < n; ++i) {
                run(begin_);
                insert_job();
                run(commit_);
            }
        });
    }

    // Rows a bare run of the cycle can take, made outside the timing.
    void fill(std::size_t n) {
        run(begin_);
        for (std::size_t i = 0; i < n; ++i) insert_job();
        run(commit_);
    }

    // The cycle's three transactions on the same statements the store runs: pick and start the job and
    // read it back; insert the claim; read the running job, archive it, drop it, its steps and its claim.
    double cycle(std::size_t n) {
        return time_of([&] {
            for (std::size_t i = 0; i < n; ++i) {
                const std::int64_t now = now_ms();
                run(begin_);
                bind_text(candidate_, 1, kQueue);
                sqlite3_bind_int64(candidate_, 2, now);
                if (sqlite3_step(candidate_) != SQLITE_ROW) die("bare dequeue found no job");
                const std::string id(reinterpret_cast<const char*>(sqlite3_column_text(candidate_, 0)));
                sqlite3_reset(candidate_);
                sqlite3_bind_int64(start_, 1, now);
                bind_text(start_, 2, id);
                run(start_);
                if (sqlite3_changes(db_) != 1) die("bare dequeue did not start the job");
                bind_text(read_back_, 1, id);
                run(read_back_);
                run(commit_);

                bind_text(claim_, 1, id);
                bind_text(claim_, 2, kOwner);
                sqlite3_bind_int64(claim_, 3, now_ms());
                sqlite3_bind_int64(claim_, 4, static_cast<std::int64_t>(i));
                run(claim_);

                run(begin_);
                bind_text(read_running_, 1, id);
                run(read_running_);
                bind_text(archive_, 1, id);
                sqlite3_bind_int64(archive_, 2, now_ms());
                run(archive_);
                for (sqlite3_stmt* s : {delete_job_, delete_steps_, delete_claim_}) {
                    bind_text(s, 1, id);
                    run(s);
                }
                run(commit_);
            }
        });
    }

private:
    sqlite3_stmt* prepare(const char* text) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(db_, text, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            die(fmt::format("prepare '{}': {}", text, sqlite3_errmsg(db_)));
        statements_.push_back(s);
        return s;
    }
    static void bind_text(sqlite3_stmt* s, int at, const std::string& text) {
        sqlite3_bind_text(s, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    // Steps to the end, reading (and dropping) any rows, then resets for the next use.
    void run(sqlite3_stmt* s) {
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            for (int c = 0, n = sqlite3_column_count(s); c < n; ++c) (void)sqlite3_column_value(s, c);
        }
        if (rc != SQLITE_DONE) die(fmt::format("step '{}': {}", sqlite3_sql(s), sqlite3_errmsg(db_)));
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    void insert_job() {
        bind_text(insert_, 1, uuid_v7());
        bind_text(insert_, 2, kQueue);
        sqlite3_bind_int64(insert_, 3, now_ms());
        run(insert_);
    }

    std::optional<sqlite::SqliteConnection> connection_;
    sqlite3* db_ = nullptr;
    std::vector<sqlite3_stmt*> statements_;
    sqlite3_stmt *begin_, *commit_, *insert_, *candidate_, *start_, *read_back_, *claim_, *read_running_, *archive_,
        *delete_job_, *delete_steps_, *delete_claim_;
};

// ---- the table -----------------------------------------------------------------------------------

struct Row {
    std::string what;
    double rate = 0;                     // jobs/s
    std::optional<double> ratio;         // against the row's baseline
    std::optional<double> target;        // the least acceptable ratio
};

inline std::string ratio_text(const Row& r) { return r.ratio ? fmt::format("{:.2f}", *r.ratio) : "-"; }

// Prints the rows; returns false when a target was missed.
inline bool print_table(const std::string& title, const std::vector<Row>& rows) {
    bool all_met = true;
    fmt::print("{}\n", title);
    fmt::print("{:<46} {:>12} {:>7} {:>8} {:>5}\n", "measurement", "jobs/s", "ratio", "target", "met");
    for (const auto& r : rows) {
        std::string target = "-", met = "";
        if (r.target) {
            const bool ok = r.ratio && *r.ratio >= *r.target;
            all_met = all_met && ok;
            target = fmt::format(">={:.2f}", *r.target);
            met = ok ? "yes" : "NO";
        }
        fmt::print("{:<46} {:>12.0f} {:>7} {:>8} {:>5}\n", r.what, r.rate, ratio_text(r), target, met);
    }
    std::fflush(stdout);
    return all_met;
}

}  // namespace kestro::bench
