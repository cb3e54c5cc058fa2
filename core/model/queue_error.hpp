#pragma once
// The one error type of the engine. Every fallible operation returns Result<T>.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

namespace kestro {

// What a durable step sequence looked like when it stopped matching its recorded run.
struct StepSequenceChange {
    std::string job_id;
    std::uint64_t position = 0;
    std::string recorded_sequence;
    std::string running_sequence;
    std::string recorded_step;
    std::string running_step;
};

// Text of the wrapped component's error, with the JSON reader's optional position.
struct JsonErrorInfo {
    std::string message;
    std::uint64_t line = 0;    // 0 when the error has no position
    std::uint64_t column = 0;
};

class QueueError {
public:
    struct Storage { std::string message; };
    struct Pool { std::string last_error; };  // empty when the pool recorded no connection error
    struct Redis { std::string message; };
    struct Json { JsonErrorInfo error; };
    struct JobNotFound { std::string id; };
    struct TaskNotRegistered { std::string name; };
    struct Serialization { std::string message; };
    struct Worker { std::string message; };
    struct Scheduler { std::string message; };
    struct RateLimitExceeded { std::string key; };
    struct QueueFull { std::string queue; std::int64_t pending; std::int64_t limit; };
    struct JobTimedOut { std::string id; };
    struct Config { std::string message; };
    struct DependencyNotFound { std::string id; };
    struct LockNotAcquired { std::string name; };
    struct SettingConflict { std::string key; };
    struct ContractTooNew { std::uint32_t required; std::uint32_t spoken; };
    struct ExecutionClaimLost { std::string job_id; };
    struct StepDivergence { std::string job_id; std::string expected; std::string found; std::int32_t position; };
    struct StepSequenceChanged { std::shared_ptr<const StepSequenceChange> report; };
    struct StepLimitExceeded { std::string step; std::string limit; std::uint64_t value; std::uint64_t cap; };
    struct StepRefused { std::string message; };
    struct Other { std::string message; };

    // Order matters: the index is the variant's ordinal.
    using Kind = std::variant<Storage, Pool, Redis, Json, JobNotFound, TaskNotRegistered, Serialization,
                              Worker, Scheduler, RateLimitExceeded, QueueFull, JobTimedOut, Config,
                              DependencyNotFound, LockNotAcquired, SettingConflict, ContractTooNew,
                              ExecutionClaimLost, StepDivergence, StepSequenceChanged, StepLimitExceeded,
                              StepRefused, Other>;

    template <class V>
        requires std::is_constructible_v<Kind, V&&>
    QueueError(V&& v) : kind_(std::forward<V>(v)) {}  // NOLINT: implicit from each variant by design

    const Kind& kind() const { return kind_; }
    std::size_t ordinal() const { return kind_.index(); }
    template <class V> bool is() const { return std::holds_alternative<V>(kind_); }
    template <class V> const V* get() const { return std::get_if<V>(&kind_); }

    std::string message() const;

private:
    Kind kind_;
};

std::string step_sequence_change_text(const StepSequenceChange& report);

template <class T>
using Result = std::expected<T, QueueError>;
using Status = Result<void>;

inline std::unexpected<QueueError> fail(QueueError e) { return std::unexpected<QueueError>(std::move(e)); }

}  // namespace kestro

// Early return of the error of an expression that yields Result<...>.
#define KESTRO_TRY(expr)                                                       \
    do {                                                                       \
        if (auto kestro_try_r_ = (expr); !kestro_try_r_)                       \
            return ::std::unexpected(std::move(kestro_try_r_).error());        \
    } while (0)
