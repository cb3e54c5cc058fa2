// The workflow store on every store: the runs a submission makes and the transitions the Python
// package reports, then each store's own rules (namespaces, exact fan-out prefixes, the all-or-none
// child insert, the guarded parent finalization, writes to records that do not exist, reading what
// was stored). PostgreSQL runs in a schema of its own, Redis under a key prefix of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <limits>
#include <map>
#include <thread>

#include "core/util/uuid.hpp"
#include "tests/cpp/store/store_suite.hpp"
#include "workflows/operations.hpp"
#include "workflows/redis_workflow_storage.hpp"
#include "workflows/submission.hpp"
#include "workflows/workflow_storage.hpp"

namespace kestro::workflows {
namespace {

using test::ok;
using test::StoreKind;

using Steps = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Each entry is a step with the steps it waits on: here b waits on a.
const Steps kChain = {{"a", {}}, {"b", {"a"}}};
// d has two prerequisites, b and c, so its job must depend on two jobs.
const Steps kDiamond = {{"a", {}}, {"b", {"a"}}, {"c", {"a"}}, {"d", {"b", "c"}}};

// Tests either submit a graph, which creates jobs and nodes together, or write bare runs and nodes
// straight into the workflow store. They then report results through ctx() and read both stores
// back. The helpers open stores over the suite's `store`, so views of different namespaces share
// the same records.
class WorkflowStoreTest : public test::StoreSuite {
protected:
    void SetUp() override {
        StoreSuite::SetUp();
        // A skip or a fatal failure in the base returns only from the base's SetUp. Without this
        // check the next line would go on to use a store that may not have been set up.
        if (IsSkipped() || HasFatalFailure()) return;
        ok(open(std::nullopt).migrate());
        // submit() and ctx() both take the namespace from this member, so a test's submissions and
        // its result reports agree: both use none.
        ns_ = std::nullopt;
    }

    // With nullopt the store sees all runs; with a name it sees and creates runs of that namespace
    // only.
    WorkflowStorage open(std::optional<std::string> ns) const {
        return WorkflowStorage::for_storage(*store, std::move(ns));
    }

    // Pairs the job store with the workflow store, because operations such as a failure cascade
    // must change jobs as well as nodes.
    WorkflowContext ctx(const WorkflowStorage& s) { return WorkflowContext{*store, s, ns_, std::nullopt}; }

    // A submission of `steps`, each step running task "t.{name}" with its name as payload.
    static WorkflowSubmission submission(const Steps& steps, const std::string& name = "wf", std::int32_t version = 1) {
        // The graph's JSON is put together by hand and step names are not escaped, so they must
        // hold no quotes or backslashes.
        std::string dag = "{\"nodes\":[";
        std::string edges;
        WorkflowSubmission s;
        s.name = name;
        s.version = version;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const auto& [step, preds] = steps[i];
            dag += (i ? "," : "") + std::string("{\"name\":\"") + step + "\"}";
            // An edge runs from the prerequisite to the step. The edges of all steps go into one
            // string, so the comma depends on that string and not on the loop index.
            for (const auto& p : preds)
                edges += (edges.empty() ? "" : ",") + std::string("{\"from\":\"") + p + "\",\"to\":\"" + step +
                         "\",\"weight\":1.0}";
            // Metadata and payload are keyed by step name and must cover the same steps as the
            // graph's nodes.
            s.step_metadata[step] = StepMetadata{.task_name = "t." + step};
            s.node_payloads[step] = Bytes(step.begin(), step.end());
        }
        // For kChain this gives
        // {"nodes":[{"name":"a"},{"name":"b"}],"edges":[{"from":"a","to":"b","weight":1.0}]}.
        dag += "],\"edges\":[" + edges + "]}";
        s.dag_bytes = Bytes(dag.begin(), dag.end());
        return s;
    }

    // Submits the graph and returns the id of the new run. Submissions of one `name` share version
    // 1, so they must carry the same graph; a test that needs another graph passes another name.
    std::string submit(const WorkflowStorage& s, const Steps& steps, std::optional<std::string> parent = std::nullopt,
                       const std::string& name = "wf") {
        WorkflowSubmission sub = submission(steps, name);
        sub.parent_run_id = std::move(parent);
        sub.namespace_ = ns_;
        auto submitted = submit_workflow_in_store(*store, s, sub);
        // ASSERT macros cannot be used in a function that returns a value, so the failure is
        // recorded and the throw ends the test.
        if (!submitted) {
            ADD_FAILURE() << submitted.error().message();
            throw std::runtime_error(submitted.error().message());
        }
        return submitted->first;
    }

    // A stored run of namespace `ns` (written through a store of that namespace).
    std::string run_in(std::optional<std::string> ns, std::optional<std::string> parent = std::nullopt,
                       std::int64_t created_at = 100) {
        // Unlike submit(), this makes no jobs, nodes or definition; "def" is an id under which
        // nothing is stored.
        WorkflowRun run;
        run.id = uuid_v7();
        run.definition_id = "def";
        run.state = WorkflowRunState::Running;
        run.created_at = created_at;
        run.parent_run_id = std::move(parent);
        // The namespace comes from the store written through, as the record is given none here.
        ok(open(std::move(ns)).create_run(run));
        return run.id;
    }

    // The node gets no job, so it suits tests of the workflow store alone, not those that report
    // job results.
    static void add_node(const WorkflowStorage& s, const std::string& run_id, const std::string& name,
                         WorkflowNodeStatus status = WorkflowNodeStatus::Pending) {
        ok(s.insert_node(WorkflowNode{.id = uuid_v7(), .run_id = run_id, .node_name = name, .status = status}));
    }

    static std::vector<std::string> names(const std::vector<WorkflowNode>& nodes) {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n.node_name);
        // Sorted, so tests that use this do not check the listing order.
        std::sort(out.begin(), out.end());
        return out;
    }

    // A lookup by step name, which works because a run holds each name once.
    static std::map<std::string, WorkflowNode> by_name(const std::vector<WorkflowNode>& nodes) {
        std::map<std::string, WorkflowNode> out;
        for (const auto& n : nodes) out.emplace(n.node_name, n);
        return out;
    }

    // Reads the nodes afresh on each call, so a test can compare the whole run before and after a
    // step.
    static std::map<std::string, WorkflowNodeStatus> statuses(const WorkflowStorage& s, const std::string& run) {
        std::map<std::string, WorkflowNodeStatus> out;
        for (const auto& n : ok(s.list_nodes(run))) out.emplace(n.node_name, n.status);
        return out;
    }

    // The job must exist, since the lookup result is dereferenced without a check.
    JobStatus job_status(const std::string& id) { return ok(store->get_job(id, std::nullopt))->status; }
    // A pending job whose cascade ended it: cancelled itself, or ended through a cancelled dependency.
    bool ended(const std::string& id) {
        // Read once, so both comparisons look at the same status.
        const JobStatus s = job_status(id);
        return s == JobStatus::Cancelled || s == JobStatus::Dead;
    }

    // Writes a raw text into a stored record, behind the store's back (test setup only).
    void raw_write(const std::string& what, const std::string& id, const std::string& field, const std::string& value,
                   const std::string& node = "") {
        // `what` is "run" or "node"; anything else is taken as a definition. `node` matters only
        // for nodes.
        if (is_redis()) {
            // Kept in a local variable because `r` below refers into this store's backend.
            const WorkflowStorage s = open(std::nullopt);
            const RedisWorkflowStorage& r = std::get<RedisWorkflowStorage>(s.backend());
            const std::string key = what == "run" ? r.run_key(id) : what == "node" ? r.node_key(id, node) : r.def_key(id);
            auto c = redis_store->connect();
            ASSERT_TRUE(c);
            // HSET replaces this one field and leaves the rest of the hash as it was.
            ASSERT_TRUE((*c)->command({"HSET", key, field, value}));
            return;
        }
        const std::string table = what == "run" ? "workflow_runs" : what == "node" ? "workflow_nodes" : "workflow_definitions";
        // A node is found by its run and name, the other records by their own id.
        const std::string where = what == "node" ? "run_id = '" + id + "' AND node_name = '" + node + "'" : "id = '" + id + "'";
        // The value is pasted in without escaping, so it must not contain a quote.
        sql("UPDATE " + table + " SET " + field + " = '" + value + "' WHERE " + where);
    }

    Namespace ns_;
};

// ---- runs that a submission makes, and their transitions ----------------------------------------------

TEST_P(WorkflowStoreTest, SubmitChainAndDiamondChainTheirJobs) {
    const auto s = open(std::nullopt);
    // The first element is used as the definition name, which lets two graphs be stored under the
    // same version 1.
    for (const auto& [name, steps] : {std::pair{"chain", &kChain}, std::pair{"diamond", &kDiamond}}) {
        const std::string run = submit(s, *steps, std::nullopt, name);
        auto stored = ok(s.get_run(run));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->state, WorkflowRunState::Running);
        auto nodes = by_name(ok(s.list_nodes(run)));
        ASSERT_EQ(nodes.size(), steps->size());
        // This `name` is a step and hides the workflow name of the outer loop.
        for (const auto& [name, preds] : *steps) {
            const WorkflowNode& n = nodes.at(name);
            EXPECT_EQ(n.status, WorkflowNodeStatus::Pending);
            // Fatal, because the job id is dereferenced in the lines that follow.
            ASSERT_TRUE(n.job_id) << name;
            auto job = ok(store->get_job(*n.job_id, std::nullopt));
            ASSERT_TRUE(job);
            EXPECT_EQ(job->task_name, "t." + name);
            EXPECT_EQ(job->metadata, workflow_job_metadata(run, name));
            // The expected dependencies are the jobs of the step's prerequisites: for d in the
            // diamond, the jobs of b and c.
            std::vector<std::string> expected;
            for (const auto& p : preds) expected.push_back(*nodes.at(p).job_id);
            EXPECT_EQ(job->has_deps, !preds.empty()) << name;
            auto deps = ok(store->get_dependencies(*n.job_id, std::nullopt));
            // Both lists are sorted because the order of dependencies is not part of what is
            // checked.
            std::sort(deps.begin(), deps.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(deps, expected) << name;
        }
    }
    // The second submission reused the definition; another graph under the same version is refused.
    auto refused = submit_workflow_in_store(*store, s, submission({{"x", {}}}, "chain"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WorkflowSubmitError::Kind::Invalid);
    // Two runs, one for each accepted graph: the refused submission left none behind.
    EXPECT_EQ(ok(s.list_runs(std::nullopt, std::nullopt, 50, 0)).size(), 2u);
}

TEST_P(WorkflowStoreTest, ResultsCompleteTheRunOnce) {
    const auto s = open(std::nullopt);
    const std::string run = submit(s, kDiamond);
    auto nodes = by_name(ok(s.list_nodes(run)));
    // The steps are reported in an order that respects their prerequisites, with d last.
    for (const char* name : {"a", "b", "c", "d"}) {
        auto result = ok(mark_workflow_node_result(ctx(s), *nodes.at(name).job_id, true, std::nullopt, false,
                                                   std::string("h") + name));
        EXPECT_EQ(result.kind, NodeResult::Kind::Recorded);
        // Only the report that closes the last open node carries a final state; a, b and c leave
        // the run going.
        EXPECT_EQ(result.final_state, std::string(name) == "d" ? std::optional<std::string>("completed") : std::nullopt);
    }
    auto done = ok(s.get_run(run));
    EXPECT_EQ(done->state, WorkflowRunState::Completed);
    EXPECT_TRUE(done->completed_at);
    EXPECT_FALSE(done->error);
    EXPECT_EQ(ok(s.get_node(run, "c"))->result_hash, "hc");
    // The run must have moved between the listings by state: found under Completed, and gone from
    // Running in the next check.
    EXPECT_EQ(ok(s.list_runs(std::nullopt, WorkflowRunState::Completed, 10, 0)).size(), 1u);
    EXPECT_TRUE(ok(s.list_runs(std::nullopt, WorkflowRunState::Running, 10, 0)).empty());
    // An unknown job is a normal outcome with its own kind, not an error.
    EXPECT_EQ(ok(mark_workflow_node_result(ctx(s), "no-such-job", true, std::nullopt, false, std::nullopt)).kind,
              NodeResult::Kind::JobNotFound);
}

TEST_P(WorkflowStoreTest, FailureCascadesSkipsAndCancels) {
    const auto s = open(std::nullopt);
    // b and c hang on a in a line, while g stands alone, so a's failure cannot reach it.
    const std::string run = submit(s, {{"a", {}}, {"b", {"a"}}, {"c", {"b"}}, {"g", {}}});
    // A waiting gate counts as open and keeps the run from ending while the cascade is checked.
    ok(s.set_node_status(run, "g", WorkflowNodeStatus::WaitingApproval));
    auto nodes = by_name(ok(s.list_nodes(run)));
    // The failure reaches b directly and c through b, even though c does not name a as a
    // prerequisite.
    auto result = ok(mark_workflow_node_result(ctx(s), *nodes.at("a").job_id, false, "boom", false, std::nullopt));
    EXPECT_FALSE(result.final_state);  // the gate is still open
    using enum WorkflowNodeStatus;
    EXPECT_EQ(statuses(s, run), (std::map<std::string, WorkflowNodeStatus>{
                                    {"a", Failed}, {"b", Skipped}, {"c", Skipped}, {"g", WaitingApproval}}));
    EXPECT_EQ(ok(s.get_node(run, "a"))->error, "boom");
    for (const char* name : {"b", "c"}) EXPECT_TRUE(ended(*nodes.at(name).job_id)) << name;
    // The gate's rejection closes the last node; finalization then fails the run.
    ok(s.set_node_failed(run, "g", "rejected"));
    // Returns the final state's text when this call ends the run; while a node is open it returns
    // nothing.
    EXPECT_EQ(ok(finalize_run_if_terminal(s, run)), "failed");
    auto failed = ok(s.get_run(run));
    EXPECT_EQ(failed->state, WorkflowRunState::Failed);
    // This finalization is given no error text, and the run ends with this fixed one, not with a's
    // "boom" or the gate's "rejected".
    EXPECT_EQ(failed->error, "fan-out child failed");
}

TEST_P(WorkflowStoreTest, CascadeLeavesAStartedStepToItsOwnResult) {
    // b and e run, p waits on b. e's job has started while its node still reads pending (the tracker has
    // not heard of the start yet): b's failure skips p, whose job it cancels, and leaves e running.
    const auto s = open(std::nullopt);
    const std::string run = submit(s, {{"b", {}}, {"e", {}}, {"p", {"b"}}});
    auto nodes = by_name(ok(s.list_nodes(run)));
    const std::string b = *nodes.at("b").job_id, e = *nodes.at("e").job_id, p = *nodes.at("p").job_id;
    // Two jobs can be taken, those of b and e, since p's job still waits on b. Nothing is reported
    // to the workflow store, so both nodes stay pending.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(dequeue("default"));
    // Makes sure that e's job really has started; otherwise the cascade would be tested on the
    // wrong case.
    ASSERT_EQ(job_status(e), JobStatus::Running);
    // There is no final state yet, because e is still open.
    EXPECT_FALSE(ok(mark_workflow_node_result(ctx(s), b, false, "boom", false, std::nullopt)).final_state);
    using enum WorkflowNodeStatus;
    using Statuses = std::map<std::string, WorkflowNodeStatus>;
    // Handling b's failure also brings e's node up to date with its job: it reads Running although
    // nobody reported the start.
    EXPECT_EQ(statuses(s, run), (Statuses{{"b", Failed}, {"e", Running}, {"p", Skipped}}));
    // The start time is the job's own, not the moment of the cascade.
    EXPECT_EQ(ok(s.get_node(run, "e"))->started_at, ok(store->get_job(e, std::nullopt))->started_at);
    EXPECT_EQ(job_status(p), JobStatus::Cancelled);
    EXPECT_EQ(ok(s.get_run(run))->state, WorkflowRunState::Running);
    // The tracker's start report, heard late, changes nothing; e's own result ends it, and the run keeps
    // b's error.
    ok(s.set_node_running(run, "e", 1));
    // e succeeds, but the run ends as failed because b had failed before.
    EXPECT_EQ(ok(mark_workflow_node_result(ctx(s), e, true, std::nullopt, false, std::nullopt)).final_state, "failed");
    EXPECT_EQ(statuses(s, run), (Statuses{{"b", Failed}, {"e", Completed}, {"p", Skipped}}));
    auto failed = ok(s.get_run(run));
    EXPECT_EQ(failed->state, WorkflowRunState::Failed);
    EXPECT_EQ(failed->error, "boom");
}

TEST_P(WorkflowStoreTest, AStepCancelledByItsPrerequisiteEndsSkippedWhicheverIsReportedFirst) {
    const auto s = open(std::nullopt);
    const std::string run = submit(s, {{"b", {}}, {"c", {"b"}}});
    auto nodes = by_name(ok(s.list_nodes(run)));
    const std::string b = *nodes.at("b").job_id, c = *nodes.at("c").job_id;
    // The job store cancels c's job along with b's. The nodes do not change until the results are
    // reported.
    ASSERT_TRUE(ok(store->cancel_job(b, std::nullopt)));
    // The job's error names the prerequisite's job, which sets this apart from a cancellation of c
    // itself.
    ASSERT_EQ(ok(store->get_job(c, std::nullopt))->error, "dependency cancelled: " + b);
    // c's cancellation is reported before b's: c ends as b's cascade would have ended it.
    EXPECT_FALSE(ok(mark_workflow_node_result(ctx(s), c, false, "cancelled", false, std::nullopt)).final_state);
    using enum WorkflowNodeStatus;
    using Statuses = std::map<std::string, WorkflowNodeStatus>;
    // c was reported as a failure and still ends Skipped, while b waits for its own report and
    // keeps the run open.
    EXPECT_EQ(statuses(s, run), (Statuses{{"b", Pending}, {"c", Skipped}}));
    EXPECT_EQ(ok(mark_workflow_node_result(ctx(s), b, false, "b cancelled", false, std::nullopt)).final_state,
              "failed");
    EXPECT_EQ(statuses(s, run), (Statuses{{"b", Failed}, {"c", Skipped}}));
    // The run takes the error of b, the step that failed, and not the "cancelled" reported for c.
    EXPECT_EQ(ok(s.get_run(run))->error, "b cancelled");
}

TEST_P(WorkflowStoreTest, NodesAreListedInTheOrderTheyWereMade) {
    // Names that sort against the steps' order: a reader of the list meets a step's prerequisites first,
    // and a fan-out's children after their parent, in the order they were given.
    const auto s = open(std::nullopt);
    // z, m, a is the reverse of alphabetical order, so a listing sorted by name would give itself
    // away.
    const std::string run = submit(s, {{"z", {}}, {"m", {"z"}}, {"a", {"m"}}});
    auto child = [&](const std::string& name) { return WorkflowNode{.id = uuid_v7(), .run_id = run, .node_name = name}; };
    // The children are given with index 1 before index 0 for the same reason.
    ok(s.insert_fan_out_children({child("m[1]"), child("m[0]")}));
    // Unlike names(), this keeps the store's own order, which is the point of the test.
    auto in_order = [](const std::vector<WorkflowNode>& nodes) {
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n.node_name);
        return out;
    };
    EXPECT_EQ(in_order(ok(s.list_nodes(run))), (std::vector<std::string>{"z", "m", "a", "m[1]", "m[0]"}));
    // The filtered listing must keep the insertion order as well.
    EXPECT_EQ(in_order(ok(s.list_fan_out_children(run, "m["))), (std::vector<std::string>{"m[1]", "m[0]"}));
}

TEST_P(WorkflowStoreTest, GatesApproveAndReject) {
    const auto s = open(std::nullopt);
    const std::string run = submit(s, {{"approve", {}}, {"reject", {}}});
    // Setting the status by hand turns two plain steps into waiting gates; their jobs play no part
    // here.
    for (const char* gate : {"approve", "reject"}) ok(s.set_node_status(run, gate, WorkflowNodeStatus::WaitingApproval));
    // While the gates wait there is nothing to finalize, and the call returns nothing instead of
    // an error.
    EXPECT_FALSE(ok(finalize_run_if_terminal(s, run)));
    ok(s.set_node_completed(run, "approve", 11, std::nullopt));
    ok(s.set_node_failed(run, "reject", "rejected"));
    auto approved = ok(s.get_node(run, "approve"));
    EXPECT_EQ(approved->status, WorkflowNodeStatus::Completed);
    EXPECT_EQ(approved->completed_at, 11);
    auto rejected = ok(s.get_node(run, "reject"));
    EXPECT_EQ(rejected->status, WorkflowNodeStatus::Failed);
    EXPECT_EQ(rejected->error, "rejected");
    // Failing a node sets no completion time, whereas the approval stored the 11 it was given.
    EXPECT_FALSE(rejected->completed_at);
    // One rejected gate is enough to fail the run, even though the other was approved.
    EXPECT_EQ(ok(finalize_run_if_terminal(s, run)), "failed");
}

TEST_P(WorkflowStoreTest, FanOutOfNChildrenCompletesExactlyOnce) {
    const auto s = open(std::nullopt);
    // "p2" begins with "p" and so checks the child prefix; later it serves as the parent of a
    // refused expansion.
    const std::string run = submit(s, {{"p", {}}, {"p2", {}}});
    constexpr int kChildren = 12;
    std::vector<std::string> child_names;
    std::vector<Bytes> payloads;
    // Names and payloads are matched by position, so both lists are filled in one loop.
    for (int i = 0; i < kChildren; ++i) {
        child_names.push_back("p[" + std::to_string(i) + "]");
        payloads.push_back(Bytes{static_cast<std::uint8_t>(i)});
    }
    NodeJobOptions options{.task_name = "t.child", .queue = "q", .max_retries = 0, .timeout_ms = 1000, .priority = 0};
    auto job_ids = ok(expand_fan_out(ctx(s), run, "p", child_names, payloads, options));
    ASSERT_EQ(job_ids.size(), static_cast<std::size_t>(kChildren));
    auto parent = ok(s.get_node(run, "p"));
    // Besides adding children, the expansion stores their number on the parent and sets it
    // Running.
    EXPECT_EQ(parent->fan_out_count, kChildren);
    EXPECT_EQ(parent->status, WorkflowNodeStatus::Running);
    // "p2" is not a child of "p": only the "p[" prefix counts.
    EXPECT_EQ(ok(s.list_fan_out_children(run, "p[")).size(), static_cast<std::size_t>(kChildren));

    // A refused expansion (a taken name) leaves no job and no node behind.
    const std::size_t jobs_before = ok(store->list_jobs(std::nullopt, std::nullopt, std::nullopt, 1000, 0, std::nullopt)).size();
    // "p2[0]" is free, but "p[0]" was taken by the first expansion: names are unique in the whole
    // run, not per parent. One clash must undo the whole batch.
    auto refused = expand_fan_out(ctx(s), run, "p2", {"p2[0]", "p[0]"}, {Bytes{}, Bytes{}}, options);
    ASSERT_FALSE(refused);
    // The limit of 1000 is far above the 14 jobs present, two steps and twelve children, so an
    // extra job could not hide behind it.
    EXPECT_EQ(ok(store->list_jobs(std::nullopt, std::nullopt, std::nullopt, 1000, 0, std::nullopt)).size(), jobs_before);
    EXPECT_FALSE(ok(s.get_node(run, "p2[0]")));
    // The parent must exist before children can be made for it, and the error names that parent.
    auto no_parent = expand_fan_out(ctx(s), run, "ghost", {"ghost[0]"}, {Bytes{}}, options);
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error().message(), "node 'ghost' not found in workflow run " + run);

    // The check runs before each completion, so the last one here sees eleven of twelve children
    // done and must still answer nothing. After the loop all are done and nobody has checked yet.
    for (int i = 0; i < kChildren; ++i) {
        EXPECT_FALSE(ok(check_fan_out_completion(s, run, "p")));  // children still open
        ok(s.set_node_completed(run, child_names[i], 5, std::nullopt));
    }
    // Every finisher checks at once; exactly one of them finalizes the parent.
    constexpr int kCheckers = 8;
    // Releases all the checkers together, so that they race for the same parent.
    std::barrier start(kCheckers);
    std::atomic<int> winners = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kCheckers; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            auto outcome = check_fan_out_completion(s, run, "p");
            // In a thread this assertion returns only from the thread's own function; the failure
            // is still recorded for the test.
            ASSERT_TRUE(outcome) << outcome.error().message();
            // The outcome is filled only for the caller that changed the parent. It holds whether
            // the children all succeeded and an entry for each child; the losers get an empty one.
            if (*outcome) {
                EXPECT_TRUE((*outcome)->first);
                EXPECT_EQ((*outcome)->second.size(), static_cast<std::size_t>(kChildren));
                ++winners;
            }
        });
    // All threads must have ended before the winners are counted.
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(ok(s.get_node(run, "p"))->status, WorkflowNodeStatus::Completed);
}

TEST_P(WorkflowStoreTest, CompensationBookkeeping) {
    const auto s = open(std::nullopt);
    const std::string run = submit(s, {{"a", {}}, {"b", {}}});
    // Only a gets a result hash, to see later whether compensation leaves it alone.
    ok(s.set_node_completed(run, "a", 10, "h"));
    ok(s.set_node_completed(run, "b", 10, std::nullopt));
    ok(s.update_run_state(run, WorkflowRunState::Compensating, std::nullopt));
    // Stores the compensation job and its start time in fields of their own, beside those of the
    // step's first execution.
    ok(s.set_node_compensating(run, "a", "job-a", 20));
    ok(s.set_node_compensating(run, "b", "job-b", 21));
    ok(s.set_node_compensated(run, "a", 30));
    // A failed compensation has its own error field and, unlike a failed step, also gets a
    // completion time.
    ok(s.set_node_compensation_failed(run, "b", "undo failed", 31));
    auto a = ok(s.get_node(run, "a"));
    EXPECT_EQ(a->status, WorkflowNodeStatus::Compensated);
    EXPECT_EQ(a->compensation_job_id, "job-a");
    EXPECT_EQ(a->compensation_started_at, 20);
    EXPECT_EQ(a->compensation_completed_at, 30);
    EXPECT_FALSE(a->compensation_error);
    // The hash from the completion is still there after compensating and compensated.
    EXPECT_EQ(a->result_hash, "h");
    auto b = ok(s.get_node(run, "b"));
    EXPECT_EQ(b->status, WorkflowNodeStatus::CompensationFailed);
    EXPECT_EQ(b->compensation_error, "undo failed");
    EXPECT_EQ(b->compensation_completed_at, 31);
    ok(s.update_run_state(run, WorkflowRunState::CompensationFailed, "b"));
    // The completion time is a separate write; a change of state alone is not relied on to set it.
    ok(s.set_run_completed_at(run, 40));
    auto stored = ok(s.get_run(run));
    EXPECT_EQ(stored->state, WorkflowRunState::CompensationFailed);
    EXPECT_EQ(stored->error, "b");
    EXPECT_EQ(stored->completed_at, 40);
    // The run has passed through several states and must be listed under the last one only.
    EXPECT_EQ(ok(s.list_runs(std::nullopt, WorkflowRunState::CompensationFailed, 10, 0)).size(), 1u);
    EXPECT_TRUE(ok(s.list_runs(std::nullopt, WorkflowRunState::Compensating, 10, 0)).empty());
    // The parent run exists, so the error is about the node.
    auto missing = s.set_node_compensating(run, "nope", "j", 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "node 'nope' not found in workflow run " + run);
}

TEST_P(WorkflowStoreTest, CancellationDescendsIntoUnfinishedSubRuns) {
    const auto s = open(std::nullopt);
    const std::string top = submit(s, kChain);
    // Uses the same graph and name as `top`, so the two runs share one definition.
    const std::string child = submit(s, kChain, top);
    // Another graph needs another name, because "wf" version 1 already holds the chain.
    const std::string grandchild = submit(s, {{"x", {}}}, child, "x");
    const std::string finished = submit(s, {{"y", {}}}, top, "y");
    // Only the run's state changes here; its node stays pending. A cancellation that wrongly went
    // into this run would therefore show on the node.
    ok(s.update_run_state(finished, WorkflowRunState::Completed, std::nullopt));
    // Called for the top run alone: the child and the grandchild must be reached through their
    // parents.
    ok(cancel_workflow_run(ctx(s), top));
    for (const auto& id : {top, child, grandchild}) {
        auto run = ok(s.get_run(id));
        EXPECT_EQ(run->state, WorkflowRunState::Cancelled) << id;
        EXPECT_TRUE(run->completed_at);
        for (const auto& n : ok(s.list_nodes(id))) {
            EXPECT_EQ(n.status, WorkflowNodeStatus::Skipped) << n.node_name;
            // The jobs must be ended as well as the nodes, or a worker could still take them.
            EXPECT_TRUE(ended(*n.job_id)) << n.node_name;
        }
    }
    EXPECT_EQ(ok(s.get_run(finished))->state, WorkflowRunState::Completed);
    // The pending node shows that the finished run was passed over.
    EXPECT_EQ(ok(s.get_node(finished, "y"))->status, WorkflowNodeStatus::Pending);
    // Two direct children, `child` and `finished`; the grandchild belongs to `child` and is not
    // counted.
    EXPECT_EQ(ok(s.list_child_runs(top)).size(), 2u);
}

TEST_P(WorkflowStoreTest, ListingFiltersAndCursorPaging) {
    const auto s = open(std::nullopt);
    // Five runs; two share a created_at, so the id breaks the tie.
    std::vector<std::string> ids;
    for (std::int64_t at : {100, 200, 300, 300, 400}) ids.push_back(run_in(std::nullopt, std::nullopt, at));
    ok(s.update_run_state(ids[0], WorkflowRunState::Failed, "e"));
    // Newest first, and for the two runs made at 300 the larger id comes first.
    std::vector<std::string> newest_first = {ids[4], std::max(ids[2], ids[3]), std::min(ids[2], ids[3]), ids[1], ids[0]};
    auto id_list = [](const std::vector<WorkflowRun>& runs) {
        std::vector<std::string> out;
        for (const auto& r : runs) out.push_back(r.id);
        return out;
    };
    // Limit 2 and offset 1 skip the run made at 400 and return the two that share 300.
    EXPECT_EQ(id_list(ok(s.list_runs(std::nullopt, std::nullopt, 2, 1))),
              (std::vector<std::string>{newest_first[1], newest_first[2]}));
    std::vector<std::string> paged;
    std::optional<RunCursor> cursor;
    // Five runs in pages of two give 2, 2 and 1, and the fourth page is empty. The fixed bound
    // also ends the loop if the cursor should fail to move on.
    for (int page = 0; page < 4; ++page) {
        auto runs = ok(s.list_runs_after(std::nullopt, std::nullopt, 2, cursor));
        if (runs.empty()) break;
        for (const auto& r : runs) paged.push_back(r.id);
        // The cursor needs both values. The first page ends between the two runs made at 300, so
        // the time alone would either skip the second one or repeat the first.
        cursor = RunCursor{runs.back().created_at, runs.back().id};
    }
    EXPECT_EQ(paged, newest_first);
    EXPECT_EQ(id_list(ok(s.list_runs_after(std::nullopt, WorkflowRunState::Failed, 10, std::nullopt))),
              std::vector<std::string>{ids[0]});
    // Four, because ids[0] was set to Failed and must have left the Running listing.
    EXPECT_EQ(id_list(ok(s.list_runs(std::nullopt, WorkflowRunState::Running, 10, 0))).size(), 4u);

    // By definition name: submitted runs only, and an unknown name lists nothing.
    const std::string submitted = submit(s, kChain);
    // The five earlier runs carry the id "def", which belongs to no stored definition, so no name
    // finds them.
    EXPECT_EQ(id_list(ok(s.list_runs("wf", std::nullopt, 10, 0))), std::vector<std::string>{submitted});
    EXPECT_EQ(id_list(ok(s.list_runs_after("wf", WorkflowRunState::Running, 10, std::nullopt))),
              std::vector<std::string>{submitted});
    EXPECT_TRUE(ok(s.list_runs("never", std::nullopt, 10, 0)).empty());
    EXPECT_TRUE(ok(s.list_runs_after("never", std::nullopt, 10, std::nullopt)).empty());
}

// ---- the stores' own rules ------------------------------------------------------------------------------

TEST_P(WorkflowStoreTest, NamespacesHideRunsAndTheirNodes) {
    const auto all = open(std::nullopt);
    const auto in_a = open("a");
    const std::string run_a = run_in("a");
    const std::string run_b = run_in("b");
    // A run without a namespace is hidden from "a" too; having none does not mean shared.
    const std::string run_none = run_in(std::nullopt);
    add_node(all, run_b, "x");

    EXPECT_TRUE(ok(all.get_run(run_b)).has_value());
    for (const auto& foreign : {run_b, run_none}) {
        EXPECT_FALSE(ok(in_a.get_run(foreign)).has_value());
        // A truthy answer says that the run is out of reach for this store.
        EXPECT_TRUE(ok(in_a.ensure_run_in_namespace(foreign)));
    }
    EXPECT_FALSE(ok(in_a.ensure_run_in_namespace(run_a)));
    // A store with a namespace cannot tell an unknown run from a foreign one and refuses both,
    // while the unfiltered store in the next line lets the id pass unchecked.
    EXPECT_TRUE(ok(in_a.ensure_run_in_namespace("no-such-run")));
    EXPECT_FALSE(ok(all.ensure_run_in_namespace("no-such-run")));
    EXPECT_EQ(ok(in_a.list_runs(std::nullopt, std::nullopt, 50, 0)).size(), 1u);
    // Paging by cursor must filter by namespace just as the listing with an offset does.
    EXPECT_EQ(ok(in_a.list_runs_after(std::nullopt, std::nullopt, 50, std::nullopt)).size(), 1u);
    EXPECT_EQ(ok(all.list_runs(std::nullopt, std::nullopt, 50, 0)).size(), 3u);

    EXPECT_FALSE(ok(in_a.get_node(run_b, "x")).has_value());
    EXPECT_TRUE(ok(in_a.list_nodes(run_b)).empty());
    // The finalization reports no change instead of an error, whereas setting the status of the
    // same node is refused.
    EXPECT_FALSE(ok(in_a.finalize_fan_out_parent(run_b, "x", true, std::nullopt, 1)));
    auto refused = in_a.set_node_status(run_b, "x", WorkflowNodeStatus::Skipped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "node 'x' not found in workflow run " + run_b);
    // An insert is checked against the run, so the message names the run and not the node.
    auto insert = in_a.insert_node(WorkflowNode{.id = uuid_v7(), .run_id = run_b, .node_name = "y"});
    ASSERT_FALSE(insert);
    EXPECT_EQ(insert.error().message(), "workflow run not found: " + run_b);
    // Read through the unfiltered store: neither the finalization nor the status change got
    // through.
    EXPECT_EQ(ok(all.get_node(run_b, "x"))->status, WorkflowNodeStatus::Pending);

    // Writes to a foreign run succeed and change nothing.
    ok(in_a.update_run_state(run_b, WorkflowRunState::Cancelled, "e"));
    ok(in_a.set_run_completed_at(run_b, 5));
    // `in_a` cannot see this run, so only the unfiltered store can show that it did not change.
    auto untouched = ok(all.get_run(run_b));
    EXPECT_EQ(untouched->state, WorkflowRunState::Running);
    EXPECT_FALSE(untouched->completed_at);

    // Children are filtered, the parent is not checked; a parent of another namespace is refused.
    run_in(std::nullopt, run_b);
    EXPECT_EQ(ok(all.list_child_runs(run_b)).size(), 1u);
    // The child has no namespace, so it is hidden even from the store of its parent's namespace.
    EXPECT_TRUE(ok(open("b").list_child_runs(run_b)).empty());
    WorkflowRun orphan{.id = uuid_v7(), .definition_id = "d", .parent_run_id = run_b, .created_at = 1};
    auto created = in_a.create_run(orphan);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "parent workflow run not found: " + run_b);
    // The check of the parent must come before anything is written, as no trace of the run may
    // remain.
    EXPECT_FALSE(ok(all.get_run(orphan.id)).has_value());
}

TEST_P(WorkflowStoreTest, FanOutChildrenAreMatchedByExactPrefix) {
    const auto s = open(std::nullopt);
    const std::string run = run_in(std::nullopt);
    // The bare "a" is the parent and must not count as its own child. The others catch loose
    // matching: `_` and `%` are wildcards in SQL's LIKE, so "step_1[" could take "stepX1[0]" and
    // "p%[" could take "pz[0]", and "A[0]" tells whether case is respected.
    for (const char* n : {"a", "a[0]", "a[10]", "A[0]", "b[0]", "ab[0]", "step_1[0]", "stepX1[0]", "p%[0]", "pz[0]"})
        add_node(s, run, n);
    struct Case {
        std::string prefix;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a[", {"a[0]", "a[10]"}},
        {"A[", {"A[0]"}},
        {"step_1[", {"step_1[0]"}},
        {"p%[", {"p%[0]"}},
        {"q[", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(names(ok(s.list_fan_out_children(run, c.prefix))), c.expected) << c.prefix;
}

TEST_P(WorkflowStoreTest, NodeInsertsAreAllOrNone) {
    const auto s = open(std::nullopt);
    const std::string run = run_in(std::nullopt);
    add_node(s, run, "p[0]");
    // A new id each time leaves the name as the only possible clash.
    auto child = [&](const std::string& name) { return WorkflowNode{.id = uuid_v7(), .run_id = run, .node_name = name}; };
    // A taken name, or one given twice: the SQL stores refuse on the unique index, Redis in its script.
    for (const auto& batch : {std::vector{child("p[1]"), child("p[0]")}, std::vector{child("p[2]"), child("p[2]")}}) {
        auto inserted = s.insert_fan_out_children(batch);
        ASSERT_FALSE(inserted);
        // The kind of error depends on the store, so callers cannot recognise a taken name by one
        // kind alone.
        EXPECT_TRUE(is_redis() ? inserted.error().is<QueueError::Other>() : inserted.error().is<QueueError::Storage>())
            << inserted.error().message();
    }
    EXPECT_FALSE(s.insert_node(child("p[0]")));
    // In both batches the first node was acceptable by itself; neither "p[1]" nor "p[2]" may have
    // stayed.
    EXPECT_EQ(names(ok(s.list_nodes(run))), std::vector<std::string>{"p[0]"});
    ok(s.insert_fan_out_children({}));
    // The same names now go in, so the refused batches have not reserved them.
    ok(s.insert_fan_out_children({child("p[1]"), child("p[2]")}));
    EXPECT_EQ(ok(s.list_nodes(run)).size(), 3u);
    // Connections are usable afterwards: nothing was left open.
    for (int i = 0; i < 10; ++i) ok(s.insert_node(child("q" + std::to_string(i))));
}

TEST_P(WorkflowStoreTest, ParentFinalizationIsGuarded) {
    const auto s = open(std::nullopt);
    const std::string run = run_in(std::nullopt);
    struct Case {
        WorkflowNodeStatus before;
        bool changes;
    };
    // The first four statuses may still be finalized, Compensated included; the last four are left
    // as they are.
    const std::vector<Case> cases = {
        {WorkflowNodeStatus::Running, true},       {WorkflowNodeStatus::Pending, true},
        {WorkflowNodeStatus::Compensated, true},   {WorkflowNodeStatus::WaitingApproval, true},
        {WorkflowNodeStatus::Skipped, false},      {WorkflowNodeStatus::CacheHit, false},
        {WorkflowNodeStatus::Completed, false},    {WorkflowNodeStatus::Failed, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "p" + std::to_string(i++);
        add_node(s, run, name, c.before);
        // Reports a failure without a text at time 7. The result tells whether this call made the
        // change, which lets one of several callers know that it won.
        EXPECT_EQ(ok(s.finalize_fan_out_parent(run, name, false, std::nullopt, 7)), c.changes) << name;
        auto node = ok(s.get_node(run, name));
        if (c.changes) {
            EXPECT_EQ(node->status, WorkflowNodeStatus::Failed);
            EXPECT_EQ(node->error, "fan-out child failed");
            // The 7 is not stored: only a successful finalization sets the completion time.
            EXPECT_FALSE(node->completed_at);
            // The first call left the node Failed, so the second is refused although it reports
            // success.
            EXPECT_FALSE(ok(s.finalize_fan_out_parent(run, name, true, std::nullopt, 8)));
        } else {
            EXPECT_EQ(node->status, c.before);
        }
    }
    add_node(s, run, "ok");
    // Failing the node and setting it back to Running shows that the guard goes by the present
    // status and not by what happened before.
    ok(s.set_node_failed(run, "ok", "old error"));
    ok(s.set_node_status(run, "ok", WorkflowNodeStatus::Running));
    EXPECT_TRUE(ok(s.finalize_fan_out_parent(run, "ok", true, std::nullopt, 9)));
    auto done = ok(s.get_node(run, "ok"));
    EXPECT_EQ(done->completed_at, 9);
    EXPECT_EQ(done->status, WorkflowNodeStatus::Completed);
    EXPECT_FALSE(ok(s.finalize_fan_out_parent(run, "missing", true, std::nullopt, 9)));
    // The refused call must not have created the node, which a plain hash write on Redis would do.
    EXPECT_FALSE(ok(s.get_node(run, "missing")));
}

// Writes to a run, node or fan-out parent that does not exist create nothing on any store.
TEST_P(WorkflowStoreTest, WritesToMissingRecordsCreateNothing) {
    const auto s = open(std::nullopt);
    // A well-formed id that was never stored.
    const std::string ghost = uuid_v7();
    // Updating an absent run is silently accepted, while the node writes further down return an
    // error.
    ok(s.update_run_state(ghost, WorkflowRunState::Failed, "e"));
    ok(s.set_run_completed_at(ghost, 5));
    EXPECT_FALSE(ok(s.get_run(ghost)));
    EXPECT_TRUE(ok(s.list_runs(std::nullopt, std::nullopt, 10, 0)).empty());
    // Covers the listing by state as well, which must not have gained an entry for the absent run.
    EXPECT_TRUE(ok(s.list_runs_after(std::nullopt, WorkflowRunState::Failed, 10, std::nullopt)).empty());

    const std::string run = run_in(std::nullopt);
    // The run exists and only the node is absent. The writes are wrapped so that one loop can hold
    // them all to the same refusal.
    const std::vector<std::function<Status()>> writes = {
        [&] { return s.set_node_running(run, "n", 1); },
        [&] { return s.set_node_completed(run, "n", 1, "h"); },
        [&] { return s.set_node_job_id(run, "n", "j"); },
        [&] { return s.set_node_fan_out_count(run, "n", 2); },
        [&] { return s.set_node_compensated(run, "n", 1); },
    };
    for (const auto& write : writes) {
        auto r = write();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "node 'n' not found in workflow run " + run);
    }
    EXPECT_FALSE(ok(s.get_node(run, "n")));
    EXPECT_TRUE(ok(s.list_nodes(run)).empty());
}

// Two first submissions of one name and version at once store one definition.
TEST_P(WorkflowStoreTest, ConcurrentFirstDefinitionsStoreOne) {
    const auto s = open(std::nullopt);
    constexpr int kWriters = 6;
    // Holds the writers until all are ready, so that none finds the definition already stored
    // merely because it started late.
    std::barrier start(kWriters);
    std::atomic<int> stored = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&] {
            start.arrive_and_wait();
            // Each writer brings its own id, so only the shared name and version can stop it. A
            // refused insert just goes uncounted.
            if (s.insert_definition(WorkflowDefinition{uuid_v7(), "same", 2, Bytes{1}, {}, 1})) ++stored;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(stored.load(), 1);
    ASSERT_TRUE(ok(s.find_definition("same", 2)));
    // The message is compared for Redis alone, as the wording checked here belongs to that store.
    if (is_redis()) {
        auto refused = s.insert_definition(WorkflowDefinition{uuid_v7(), "same", 2, Bytes{1}, {}, 1});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "workflow definition already exists: same v2");
    }
}

TEST_P(WorkflowStoreTest, RecordsReadBackAsStored) {
    const auto s = open(std::nullopt);
    // The bytes contain a zero and are not valid UTF-8, so they come back equal only if nothing
    // treats them as text.
    WorkflowDefinition d{uuid_v7(), "n", 3, Bytes{0xff, 0x00, 0x7b}, {{"x", StepMetadata{.task_name = "t"}}}, 1};
    ok(s.insert_definition(d));
    // Version 1 is stored after version 3, so the lookup without a version must pick the highest
    // number and not the latest insert.
    ok(s.insert_definition(WorkflowDefinition{uuid_v7(), "n", 1, Bytes{}, {}, 1}));
    auto back = ok(s.find_definition("n", std::nullopt));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id, d.id);
    EXPECT_EQ(back->dag_data, d.dag_data);
    EXPECT_EQ(back->step_metadata, d.step_metadata);
    EXPECT_EQ(ok(s.find_definition("n", 3))->id, d.id);
    EXPECT_FALSE(ok(s.find_definition("n", 4)).has_value());
    EXPECT_FALSE(ok(s.get_definition("nope")).has_value());

    // A run with no optional values reads back with them absent; an error set then cleared is gone.
    const std::string run = run_in(std::nullopt);
    auto bare = ok(s.get_run(run));
    // One check for all optional fields: it fails if any of them reads back as present, for
    // example as an empty text or a zero.
    EXPECT_FALSE(bare->params || bare->started_at || bare->completed_at || bare->error || bare->parent_run_id);
    ok(s.update_run_state(run, WorkflowRunState::Failed, "e"));
    EXPECT_EQ(ok(s.get_run(run))->error, "e");
    // Passing no error removes the old one, so a caller who wants to keep it must pass it again.
    ok(s.update_run_state(run, WorkflowRunState::Failed, std::nullopt));
    EXPECT_FALSE(ok(s.get_run(run))->error);

    // Texts that name no state read as pending.
    raw_write("run", run, "state", "Running");
    EXPECT_EQ(ok(s.get_run(run))->state, WorkflowRunState::Pending);
    add_node(s, run, "n");
    // The capital letter makes the text unknown; the stored form is in lower case.
    raw_write("node", run, "status", "Completed", "n");
    EXPECT_EQ(ok(s.get_node(run, "n"))->status, WorkflowNodeStatus::Pending);

    // A result hash given replaces the old one; none given keeps it on Redis and clears it in SQL.
    ok(s.set_node_completed(run, "n", 1, "h"));
    ok(s.set_node_completed(run, "n", 2, std::nullopt));
    EXPECT_EQ(ok(s.get_node(run, "n"))->result_hash, is_redis() ? std::optional<std::string>("h") : std::nullopt);
    // The count is stored as given, with no check of its range.
    ok(s.set_node_fan_out_count(run, "n", -3));
    EXPECT_EQ(ok(s.get_node(run, "n"))->fan_out_count, -3);

    // Unreadable stored metadata is a serialization error whose wording is the store's.
    raw_write("def", d.id, "step_metadata", "[]");
    // One unreadable field makes the whole definition unreadable, in contrast to an unknown state
    // text, which falls back to Pending.
    auto unreadable = s.get_definition(d.id);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(),
              std::string("serialization error: ") +
                  (is_redis() ? "invalid workflow_definitions.step_metadata: " : "failed to deserialize step_metadata: ") +
                  "invalid type: sequence, expected a map");
}

KESTRO_ON_EVERY_STORE(WorkflowStoreTest);

// ---- Redis hash readers -----------------------------------------------------------------------------

TEST(RedisWorkflowReaders, IntegerFields) {
    // `error` is compared only when `value` is empty; it leaves out the common "serialization
    // error: " prefix.
    struct Case {
        std::string text;
        std::optional<std::int64_t> value;
        std::string error;
    };
    // A leading plus is accepted, but spaces and fractions are not. The last two numbers lie one
    // step outside the 64-bit range, and each end has its own message; the lowest number that fits
    // is read correctly above.
    const std::vector<Case> cases = {
        {"42", 42, ""},
        {"+7", 7, ""},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
        {"", std::nullopt, "invalid i64 '': cannot parse integer from empty string"},
        {"-", std::nullopt, "invalid i64 '-': invalid digit found in string"},
        {" 1", std::nullopt, "invalid i64 ' 1': invalid digit found in string"},
        {"1.0", std::nullopt, "invalid i64 '1.0': invalid digit found in string"},
        {"9223372036854775808", std::nullopt, "invalid i64 '9223372036854775808': number too large to fit in target type"},
        {"-9223372036854775809", std::nullopt, "invalid i64 '-9223372036854775809': number too small to fit in target type"},
    };
    for (const Case& c : cases) {
        auto v = RedisWorkflowStorage::parse_i64_field(c.text);
        if (c.value) {
            ASSERT_TRUE(v) << c.text;
            EXPECT_EQ(*v, *c.value);
        } else {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error().message(), "serialization error: " + c.error);
        }
    }
    // One more than the largest 32-bit value: the narrower reader checks its own range and names
    // its own type.
    EXPECT_EQ(RedisWorkflowStorage::parse_i32_field("2147483648").error().message(),
              "serialization error: invalid i32 '2147483648': number too large to fit in target type");
}

TEST(RedisWorkflowReaders, HashReplies) {
    using redis::Reply;
    // Builds a string reply; the second member is the integer value, unused here, and the last
    // holds the elements of an array.
    auto text = [](std::string s) { return Reply{Reply::Type::String, 0, std::move(s), {}}; };
    // Pairs in order, a repeated name keeps the later value, an odd last element is ignored.
    Reply flat{Reply::Type::Array, 0, "", {text("a"), text("1"), text("b"), text("2"), text("a"), text("3"), text("c")}};
    auto fields = RedisWorkflowStorage::hash_reply_fields(flat);
    ASSERT_TRUE(fields);
    // "a" and "b" remain: "a" was repeated, and "c" had no value after it.
    ASSERT_EQ(fields->size(), 2u);
    EXPECT_EQ(fields->at("a").str, "3");
    // A default reply reads as a hash without fields, not as an error.
    EXPECT_TRUE(RedisWorkflowStorage::hash_reply_fields(Reply{})->empty());
    auto odd = RedisWorkflowStorage::hash_reply_fields(Reply{Reply::Type::Integer, 5, "", {}});
    ASSERT_FALSE(odd);
    EXPECT_TRUE(odd.error().message().starts_with("serialization error: unexpected HASH reply: ")) << odd.error().message();
    // The two fields read above are none of a node's own, so the reader stops at the missing 'id'.
    auto missing = RedisWorkflowStorage::parse_node_hash(*fields);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "serialization error: missing field 'id'");
}

// ---- the SQL stores' own -----------------------------------------------------------------------------

TEST(SqliteWorkflowMigrations, ConcurrentMigrationsApplyEachOnce) {
    // A fresh file gives the migrators a database without workflow tables. The test stands outside
    // the suite because it opens SQLite directly.
    test::TempDir fresh_dir;
    auto opened = sqlite::SqliteStorage::open(fresh_dir.file("fresh.db"), 8, true);
    ASSERT_TRUE(opened);
    const Storage fresh{Storage::Backend{*opened}};
    constexpr int kMigrators = 6;
    std::barrier start(kMigrators);
    // One slot per thread, allocated beforehand, so the threads share the vector without a lock.
    std::vector<Result<std::vector<std::string>>> results(kMigrators, std::vector<std::string>{});
    std::vector<std::thread> threads;
    for (int i = 0; i < kMigrators; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread opens its own workflow store over the one shared storage.
            results[i] = WorkflowStorage::for_storage(fresh, std::nullopt).migrate();
        });
    for (auto& t : threads) t.join();
    std::vector<std::string> applied;
    for (auto& r : results) {
        ASSERT_TRUE(r) << r.error().message();
        // Each call returns the migrations it applied itself, so in the joined list a repeated
        // name would mean one applied twice.
        applied.insert(applied.end(), r->begin(), r->end());
    }
    // The split between the threads is not fixed, so the names are sorted before they are
    // compared.
    std::sort(applied.begin(), applied.end());
    EXPECT_EQ(applied, (std::vector<std::string>{"0001_workflow_initial", "0002_workflow_indexes",
                                                 "0003_workflow_run_namespace", "0004_workflow_drop_fan_in_data"}));
}

TEST(PlaceholderRewrite, NumbersEveryQuestionMark) {
    EXPECT_EQ(rewrite_placeholders_pg("SELECT ?"), "SELECT $1");
    EXPECT_EQ(rewrite_placeholders_pg("SELECT 1"), "SELECT 1");
    // The rewrite does not look at quotes: the mark inside the literal becomes $1 and the next one
    // $2.
    EXPECT_EQ(rewrite_placeholders_pg("a = '?' AND b = \xc3\xa9?"), "a = '$1' AND b = \xc3\xa9$2");
    // Goes past nine to check numbers of two digits.
    EXPECT_EQ(rewrite_placeholders_pg("(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
              "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)");
}

}  // namespace
}  // namespace kestro::workflows
