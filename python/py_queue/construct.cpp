// PyQueue construction: argument validation, backend selection, the contract check on open; also
// the class itself, its repr and the schema methods.
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/storage/postgres/pg_storage.hpp"
#include "python/py_queue/contract_floor.hpp"
#include "python/py_queue/py_queue.hpp"
#include "python/py_queue/workflow_ops/mod.hpp"
#include "python/registry.hpp"
#include "python/retention_args.hpp"

namespace kestro::py {
namespace {

// Opens a job store from Python constructor arguments and wraps it in a PyQueue, and registers
// that class with its repr and schema methods. Arguments are read, range-checked and converted
// first, so a bad value raises before a backend is opened. The store is then opened and its
// contract floor checked in one stretch without the GIL, and only a store that passes is moved
// into the queue. With auto_migrate off, is_migrated and migrate let the caller inspect and apply
// the schema later through the same storage member.
constexpr const char* kQueueDoc =
    "PyQueue(db_path=\".kestro/kestro.db\", workers=0, default_retry=3, default_timeout=300, default_priority=0, "
    "result_ttl=None, backend=\"sqlite\", db_url=None, schema=\"kestro\", pool_size=None, "
    "scheduler_poll_interval_ms=50, scheduler_reap_interval=100, scheduler_cleanup_interval=1200, "
    "scheduler_batch_size=1, namespace=None, push_dispatch=False, dlq_auto_retry_delay=None, dlq_auto_retry_max=1, "
    "retention=None, auto_migrate=True)\n--\n\nThe core queue engine exposed to Python.";

// The position of a name is the index by which construct reads it: "retention" is 18 and
// "auto_migrate" is 19. A name inserted in the middle shifts the later indexes, and the signature
// text in kQueueDoc has to follow. The closing 0 says that no argument is required, so construct
// supplies a default or an empty optional for each.
const ParameterList kQueueConstructor{"PyQueue",
                                 "__new__",
                                 {"db_path", "workers", "default_retry", "default_timeout", "default_priority",
                                  "result_ttl", "backend", "db_url", "schema", "pool_size",
                                  "scheduler_poll_interval_ms", "scheduler_reap_interval",
                                  "scheduler_cleanup_interval", "scheduler_batch_size", "namespace", "push_dispatch",
                                  "dlq_auto_retry_delay", "dlq_auto_retry_max", "retention", "auto_migrate"},
                                 0};

// Used for SQLite whatever the caller passes as pool_size; that argument reaches the Postgres
// branch alone.
constexpr std::uint32_t kSqlitePoolSize = 8;

// sysconf returns -1 when the count cannot be determined, so anything not above zero falls back to
// 4 and the result is at least 1.
std::uint64_t online_processors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<std::uint64_t>(n) : 4;
}

// An absent value stays absent. The multiplication is checked: 9223372036854775 seconds is the
// largest value that still fits as milliseconds, and one more raises with the given message.
// Negative input is converted like any other, so callers reject it beforehand.
std::optional<std::int64_t> seconds_to_ms(std::optional<std::int64_t> seconds, const char* overflow_message) {
    if (!seconds) return std::nullopt;
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(*seconds, std::int64_t{1000}, &ms)) raise_value_error(overflow_message);
    return ms;
}

// Relies on the checks in construct: db_url is dereferenced without a test, and any name that is
// neither SQLite nor Postgres ends in the Redis branch. A new backend therefore needs a case here
// as well as in the validation. The Redis branch takes only the URL; schema, pool_size and
// auto_migrate have no effect on it.
Result<Storage> open_backend(const std::string& backend, const std::string& db_path,
                             const std::optional<std::string>& db_url, const std::string& schema,
                             std::optional<std::uint32_t> pool_size, bool auto_migrate) {
    if (backend == "sqlite") return Storage::open_sqlite(db_path, kSqlitePoolSize, auto_migrate);
    if (backend == "postgres" || backend == "postgresql")
        return Storage::open_postgres(*db_url, pool_size.value_or(postgres::kDefaultPoolSize), schema, auto_migrate);
    return Storage::open_redis(*db_url);
}

// The path as a process started elsewhere (a prefork child, after a chdir) finds the same file: relative
// to the directory the store was opened from. A URI is kept as given.
std::string absolute_store_path(const std::string& db_path) {
    // Neither form is a plain file path. Made absolute, ":memory:" would turn into the name of a
    // file in the current directory.
    if (db_path.starts_with("file:") || db_path == ":memory:") return db_path;
    std::error_code error;
    // The overload with an error code does not throw for a failed lookup of the current directory;
    // the path is then returned as given. Opened from /srv/app, ".kestro/kestro.db" becomes
    // "/srv/app/.kestro/kestro.db".
    auto path = std::filesystem::absolute(db_path, error);
    return error ? db_path : path.string();
}

PyQueue construct(const Frame& f) {
    auto db_path = f.get<std::string>(0, ".kestro/kestro.db");
    auto workers = f.get<std::uint64_t>(1, 0);
    auto default_retry = f.get<std::int32_t>(2, 3);
    auto default_timeout = f.get<std::int64_t>(3, 300);
    auto default_priority = f.get<std::int32_t>(4, 0);
    auto result_ttl = f.opt<std::int64_t>(5);
    auto backend = f.get<std::string>(6, "sqlite");
    auto db_url = f.opt<std::string>(7);
    auto schema = f.get<std::string>(8, "kestro");
    auto pool_size = f.opt<std::uint32_t>(9);
    auto poll_interval_ms = f.get<std::uint64_t>(10, 50);
    auto reap_interval = f.get<std::uint32_t>(11, 100);
    auto cleanup_interval = f.get<std::uint32_t>(12, 1200);
    auto batch_size = f.get<std::uint64_t>(13, 1);
    auto namespace_ = f.opt<std::string>(14);
    auto push_dispatch = f.get<bool>(15, false);
    auto dlq_auto_retry_delay = f.opt<std::int64_t>(16);
    auto dlq_auto_retry_max = f.get<std::int32_t>(17, 1);
    auto retention_arg = f.opt<Dict>(18);
    auto auto_migrate = f.get<bool>(19, true);

    // The sign is tested on the seconds as given, before the conversion to milliseconds. Zero is
    // accepted, and an omitted value skips the test.
    if (result_ttl && *result_ttl < 0) raise_value_error("result_ttl must be non-negative");
    if (dlq_auto_retry_delay && *dlq_auto_retry_delay < 0)
        raise_value_error("dlq_auto_retry_delay must be non-negative");
    if (dlq_auto_retry_max < 0) raise_value_error("dlq_auto_retry_max must be non-negative");
    auto result_ttl_ms = seconds_to_ms(result_ttl, "result_ttl too large, would overflow");
    auto retention = parse_retention(retention_arg);
    auto dlq_auto_retry_delay_ms = seconds_to_ms(dlq_auto_retry_delay, "dlq_auto_retry_delay too large, would overflow");

    // Both spellings select the same backend; the flag is reused below to store a single spelling
    // in the address.
    const bool postgres = backend == "postgres" || backend == "postgresql";
    if (postgres) {
        if (!db_url) raise_value_error("db_url is required for postgres backend");
        // A pool cannot be built without a connection.
        if (pool_size && *pool_size == 0) raise_value_error("pool_size must be at least 1 for postgres backend");
    } else if (backend == "redis") {
        if (!db_url) raise_value_error("db_url is required for redis backend");
    } else if (backend != "sqlite") {
        raise_value_error(
            fmt::format("Unknown backend: '{}'. Available backends: {}.", backend, "sqlite, postgres, redis"));
    }
    // SQLite gives each pooled connection a private temporary database for an empty name, so such a
    // queue could never see its own jobs.
    if (backend == "sqlite" && db_path.empty()) raise_value_error("db_path must not be empty");

    // Opening can block on disk or network, so other Python threads may run meanwhile. The lambda
    // touches only C++ values, and a failure travels out as a Result: raising a Python exception
    // has to wait until the GIL is held again.
    Result<Storage> opened = without_gil([&]() -> Result<Storage> {
        auto storage = open_backend(backend, db_path, db_url, schema, pool_size, auto_migrate);
        if (!storage) return storage;
        // A refused store is dropped here, closing its pool.
        if (Status floor = check_contract_floor(auto_migrate, *storage); !floor)
            return std::unexpected(std::move(floor).error());
        return storage;
    });
    // Raises for a failed open and for a refused floor alike, so no PyQueue exists without an
    // accepted store.
    Storage storage = unwrap(std::move(opened));

    // Built before the return below moves db_path away, since it needs its own copy. "postgresql"
    // is recorded as "postgres", and only a SQLite path is made absolute.
    StoreAddress address{.backend = postgres ? "postgres" : backend,
                         .db_path = backend == "sqlite" ? absolute_store_path(db_path) : db_path,
                         .db_url = db_url,
                         .schema = schema};
    // Two values are adjusted on the way in: workers=0 becomes the number of online processors,
    // and a batch size of 0 is raised to 1. The queue keeps db_path as the caller wrote it, which
    // is what the repr shows, while the address holds the resolved form.
    return PyQueue{
        .db_path = std::move(db_path),
        .address = std::move(address),
        .workers = workers == 0 ? online_processors() : workers,
        .default_retry = default_retry,
        .default_timeout = default_timeout,
        .default_priority = default_priority,
        .result_ttl_ms = result_ttl_ms,
        .namespace_ = std::move(namespace_),
        .storage = std::move(storage),
        .scheduler_poll_interval_ms = poll_interval_ms,
        .scheduler_reap_interval = reap_interval,
        .scheduler_cleanup_interval = cleanup_interval,
        .scheduler_batch_size = batch_size <= 1 ? 1 : batch_size,
        .push_dispatch = push_dispatch,
        .dlq_auto_retry_delay_ms = dlq_auto_retry_delay_ms,
        .dlq_auto_retry_max = dlq_auto_retry_max,
        .retention = retention,
        .auto_migrate = auto_migrate,
    };
}

// Creates the class with its constructor, repr and schema methods, and returns the class object.
// Further methods are attached through the MethodBlock objects of the other sources.
pyb::object add_queue_class(pyb::module_& module) {
    auto cls = make_class<PyQueue>(module, "PyQueue", kQueueDoc, ModuleName::Builtins);
    def_constructor(cls, kQueueConstructor, construct);
    def_repr(cls, [](const PyQueue& q) { return fmt::format("PyQueue(db_path='{}', workers={})", q.db_path, q.workers); });
    def_noargs(cls, "is_migrated",
               "is_migrated($self)\n--\n\nWhether the core schema has been applied. Only reads the catalog, so a "
               "caller that migrates\nitself can tell an empty database from one another process already migrated.",
               [](PyQueue& q) { return unwrap(without_gil([&] { return q.storage.is_migrated(); })); });
    def_noargs(cls, "migrate",
               "migrate($self)\n--\n\nApply pending schema changes, core and workflow. Returns a dict with the names "
               "applied\n(\"applied\", \"workflow_applied\"), the finished jobs moved to the archive "
               "(\"archived_jobs\")\nand whether the store is schemaless.",
               [](PyQueue& q) {
                   // The store checks its contract floor after migrating, so a store too new for
                   // this build fails here although its migrations ran.
                   MigrationReport report = unwrap(without_gil([&] { return q.storage.migrate(); }));
                   // Reached only when the core migration succeeded, because unwrap raises
                   // otherwise. The workflow step is called with the GIL held, as it returns a
                   // Python list.
                   pyb::list workflow_applied = migrate_workflows(q);
                   pyb::dict out;
                   out["applied"] = pyb::cast(report.applied);
                   out["workflow_applied"] = workflow_applied;
                   out["archived_jobs"] = report.archived_jobs;
                   out["schemaless"] = report.schemaless;
                   return out;
               });
    return cls;
}

// A namespace-scope object: constructing it registers add_queue_class under its member key, and
// nothing here calls that function directly.
MemberRegistration queue_registration(Member::PyQueue, "PyQueue", add_queue_class);

}  // namespace
}  // namespace kestro::py
