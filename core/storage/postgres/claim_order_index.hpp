#pragma once
// The claim query's index in its whole order (idx_jobs_claim_order), which idx_jobs_dequeue lacks (id):
// with that index alone, every job that shares the first candidate's priority and time is read and
// sorted on each dequeue, and an enqueue_batch stamps all its jobs with one time. It is not one of the
// migrations: every open that finds it missing, or left invalid by a build cut short, makes it. So too
// its twin over the namespaced jobs, led by the namespace: through it a namespace's take reads no other
// namespace's jobs, however many wait.
#include <string>

#include "core/model/queue_error.hpp"

namespace kestro::postgres {

class PgConnection;

// `connection` is outside a transaction, its search path on `schema`. A jobs table that holds rows
// gets each missing index by a concurrent build, so that no enqueue, take or ending of any process waits for
// it; a build another session is making is left to it. A failure leaves the store working without the
// index (the dequeue is slower), for the next open to mend.
Status ensure_claim_order_index(PgConnection& connection, const std::string& schema);

}  // namespace kestro::postgres
