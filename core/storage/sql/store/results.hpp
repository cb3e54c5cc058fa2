/*
 * Inserts one metric row or one error row per call, each with a fresh uuid_v7 id and the current
 * time. A metric carries its namespace in the row, whereas an error row has none, so
 * record_job_error checks the job's namespace through get_job before it writes.
 */
#pragma once
// Job-result records that need no fence: metrics and recorded errors.
#include <string>

#include "core/storage/sql/fragments/insert_records.hpp"
#include "core/storage/sql/store/reads.hpp"
#include "core/storage/sql/store/store_ops.hpp"
#include "core/util/clock.hpp"
#include "core/util/uuid.hpp"

namespace kestro::sql_store {

template <class Store>
Status record_metric(Store& store, const std::string& task_name, const std::string& job_id, std::int64_t wall_time_ns,
                     std::int64_t memory_bytes, bool succeeded, const Namespace& ns) {
    return with_conn(store, [&](auto& c) -> Status {
        MetricEntry metric{uuid_v7(), task_name, job_id, wall_time_ns, memory_bytes, succeeded, now_ms(), ns};
        KESTRO_TRY(exec(c, insert_of(sql::insert_values(metric))));
        return {};
    });
}

template <class Store>
Status record_job_error(Store& store, const std::string& job_id, std::int32_t attempt, const std::string& error,
                        const Namespace& ns) {
    // A namespaced queue records errors only for its own jobs.
    if (ns) {
        auto job = get_job(store, job_id, ns);
        if (!job) return error_of(std::move(job).error());
        // A job that is missing or belongs to another namespace counts as success, so an OK status
        // does not prove that an error row was written.
        if (!*job) return {};
    }
    return with_conn(store, [&](auto& c) -> Status {
        KESTRO_TRY(exec(c, insert_of(sql::insert_values(JobError{uuid_v7(), job_id, attempt, error, now_ms()}))));
        return {};
    });
}

}  // namespace kestro::sql_store
