/*
 * Turns run states and node statuses into their stored texts and back, sorts them into terminal
 * and unfinished, and words the workflow errors. The name tables and the terminal masks are both
 * indexed by enumerator value, so a change to either enum in the header must be carried into its
 * table and its mask here.
 */
#include "workflows/records.hpp"

#include <array>

namespace kestro::workflows {

namespace {

constexpr std::array<std::string_view, 10> kRunStates = {
    "pending", "running", "paused", "completed", "completed_with_failures", "failed", "cancelled",
    "compensating", "compensated", "compensation_failed"};
constexpr std::array<std::string_view, 10> kNodeStatuses = {
    "pending", "running", "completed", "failed", "skipped", "waiting_approval", "cache_hit",
    "compensating", "compensated", "compensation_failed"};

// Bit i stands for enumerator i. 0x378 sets bits 3, 4, 5, 6, 8 and 9, which leaves out
// compensating (7) besides the three unfinished states.
constexpr unsigned kTerminalRunStates = 0x378;
// 0x35c sets bits 2, 3, 4, 6, 8 and 9; waiting_approval (5) and compensating (7) stay open.
constexpr unsigned kTerminalNodeStatuses = 0x35c;

template <class E, std::size_t N>
std::optional<E> parse_in(const std::array<std::string_view, N>& names, std::string_view text) {
    // The position of the match is the enumerator's value, so the table has to belong to E:
    // "failed" is 5 among run states but 3 among node statuses.
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace

std::string_view state_text(WorkflowRunState state) { return kRunStates[static_cast<std::size_t>(state)]; }
std::string_view status_text(WorkflowNodeStatus status) { return kNodeStatuses[static_cast<std::size_t>(status)]; }
std::optional<WorkflowRunState> parse_run_state(std::string_view text) {
    return parse_in<WorkflowRunState>(kRunStates, text);
}
std::optional<WorkflowNodeStatus> parse_node_status(std::string_view text) {
    return parse_in<WorkflowNodeStatus>(kNodeStatuses, text);
}
bool is_terminal(WorkflowRunState state) { return (kTerminalRunStates >> static_cast<unsigned>(state)) & 1u; }
bool is_terminal(WorkflowNodeStatus status) { return (kTerminalNodeStatuses >> static_cast<unsigned>(status)) & 1u; }
// Not the opposite of is_terminal: a compensating run is neither terminal nor unfinished.
bool is_unfinished(WorkflowRunState state) {
    return state == WorkflowRunState::Pending || state == WorkflowRunState::Running || state == WorkflowRunState::Paused;
}
const std::vector<std::string>& finished_state_texts() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. It holds compensating as well as the terminal states.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < kRunStates.size(); ++i)
            if (!is_unfinished(static_cast<WorkflowRunState>(i))) out.emplace_back(kRunStates[i]);
        return out;
    }();
    return texts;
}

namespace workflow_error {
QueueError definition_not_found(std::string_view id) {
    return message_error("workflow definition not found: " + std::string(id));
}
QueueError run_not_found(std::string_view run_id) { return message_error("workflow run not found: " + std::string(run_id)); }
QueueError node_not_found(std::string_view run_id, std::string_view node_name) {
    return message_error("node '" + std::string(node_name) + "' not found in workflow run " + std::string(run_id));
}
QueueError invalid_transition(WorkflowRunState from, WorkflowRunState to) {
    // For example "invalid workflow state transition: completed → running".
    return message_error("invalid workflow state transition: " + std::string(state_text(from)) + " \u2192 " +
                         std::string(state_text(to)));
}
QueueError invalid_dag(std::string_view text) { return message_error("invalid workflow DAG: " + std::string(text)); }
QueueError definition_already_exists(std::string_view name, std::int32_t version) {
    return message_error("workflow definition already exists: " + std::string(name) + " v" + std::to_string(version));
}
QueueError invalid_step_metadata(std::string_view text) {
    return message_error("invalid step_metadata: " + std::string(text));
}
}  // namespace workflow_error

}  // namespace kestro::workflows
