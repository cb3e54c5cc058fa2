#pragma once
// Read-only snapshots of workflow state handed to Python by the workflow methods. Each is filled
// completely when it is made and never changes afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "python/class_setup.hpp"

namespace kestro::py {

struct PyWorkflowHandle {
    std::string run_id;
    std::string name;
    std::string definition_id;

    BorrowFlag borrow;

    static pyb::object new_py_object(PyWorkflowHandle&& value);
};

struct PyWorkflowRun {
    std::string id;
    std::string definition_id;
    std::string state;  // stored text, so new states do not change the shape Python sees
    std::optional<std::string> params;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;
    std::optional<std::string> error;
    std::optional<std::string> parent_run_id;
    std::optional<std::string> parent_node_name;
    std::int64_t created_at = 0;

    BorrowFlag borrow;

    static pyb::object new_py_object(PyWorkflowRun&& value);
};

struct PyWorkflowRunNode {
    std::string node_name;
    std::string status;
    std::optional<std::string> job_id;
    std::optional<std::string> result_hash;
    std::optional<std::int32_t> fan_out_count;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;
    std::optional<std::string> error;
    std::optional<std::string> compensation_job_id;
    std::optional<std::int64_t> compensation_started_at;
    std::optional<std::int64_t> compensation_completed_at;
    std::optional<std::string> compensation_error;

    BorrowFlag borrow;

    static pyb::object new_py_object(PyWorkflowRunNode&& value);
};

// One node's entry in a run status.
struct WorkflowNodeStatus {
    std::string node_name;
    std::string status;
    std::optional<std::string> job_id;
    std::optional<std::string> error;
};

struct PyWorkflowRunStatus {
    std::string run_id;
    std::string state;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> completed_at;
    std::optional<std::string> error;
    std::vector<WorkflowNodeStatus> nodes;  // in the order node_statuses lists them

    BorrowFlag borrow;

    static pyb::object new_py_object(PyWorkflowRunStatus&& value);
};

}  // namespace kestro::py
