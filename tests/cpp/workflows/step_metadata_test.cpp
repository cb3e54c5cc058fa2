// The step-metadata record's compact JSON, and the reader's accepted forms and refusals.
#include <gtest/gtest.h>

#include "workflows/records.hpp"
#include "workflows/step_metadata.hpp"

namespace kestro::workflows {
namespace {

std::string write(const StepMetadata& m) {
    std::string out;
    m.serialize(out);
    return out;
}

// The reader takes only a whole map, so the record is wrapped as its member "s". On a refusal the
// expectation records the failure and a default record is returned, which lets the calling test go
// on.
StepMetadata read_one(const std::string& record_json) {
    auto map = read_step_metadata_map("{\"s\":" + record_json + "}");
    EXPECT_TRUE(map) << record_json << " => " << map.error();
    return map ? map->at("s") : StepMetadata{};
}

TEST(StepMetadataJson, WriterIsCompactInFieldOrder) {
    StepMetadata send{.task_name = "send", .queue = "mail", .max_retries = 3, .timeout_ms = 30000};
    EXPECT_EQ(write(send), R"({"task_name":"send","queue":"mail","max_retries":3,"timeout_ms":30000})");
    // Optional fields that are not set are left out, not written as null.
    EXPECT_EQ(write(StepMetadata{.task_name = "send"}), R"({"task_name":"send"})");
    // An empty string counts as set and is written, so absent and empty stay distinct.
    StepMetadata empties{.task_name = "", .queue = "", .priority = -7, .cache = ""};
    EXPECT_EQ(write(empties), R"({"task_name":"","queue":"","priority":-7,"cache":""})");
    StepMetadata escaped{.task_name = "a\"b\\/\x01\t\xc3\xa9"};
    EXPECT_EQ(write(escaped), "{\"task_name\":\"a\\\"b\\\\/\\u0001\\t\xc3\xa9\"}");
    EXPECT_EQ(serialize_step_metadata_map({}), "{}");
    // Step names are keys of the map and need the same escaping as values.
    EXPECT_EQ(serialize_step_metadata_map({{"q\"\n", StepMetadata{.task_name = "t"}}}),
              "{\"q\\\"\\n\":{\"task_name\":\"t\"}}");
}

TEST(StepMetadataJson, ReaderForms) {
    // A null optional field reads the same as an absent one.
    EXPECT_EQ(read_one(R"({"task_name":"a","queue":null})"), StepMetadata{.task_name = "a"});
    // Unknown members are skipped along with their nested values; `retries` is not taken for
    // max_retries.
    EXPECT_EQ(read_one(R"({"task_name":"a","retries":5,"extra":{"x":[1,2]}})"), StepMetadata{.task_name = "a"});
    // A record may also be an array that gives the fields by position, and the optional ones at
    // its end may be left off.
    EXPECT_EQ(read_one(R"(["a"])"), StepMetadata{.task_name = "a"});
    // The fifth position is max_retries, so the two nulls must be there to hold the places before
    // it.
    EXPECT_EQ(read_one(R"(["a", "q", null, null, 2])"), (StepMetadata{.task_name = "a", .queue = "q", .max_retries = 2}));
    // The reader checks the type but not the sign of a timeout.
    EXPECT_EQ(read_one(R"({"task_name":"a","timeout_ms":-1})").timeout_ms, -1);

    // Written, read back and written again: an equal map whatever the member order.
    StepMetadataMap map{{"x", StepMetadata{.task_name = "t", .gate = "g", .sub_workflow = "w"}},
                        {"y", StepMetadata{.task_name = "u", .compensate = "c", .cache = "k"}}};
    auto back = read_step_metadata_map(serialize_step_metadata_map(map));
    ASSERT_TRUE(back);
    // The maps are compared, not their texts, so the order of the steps does not matter.
    EXPECT_EQ(*back, map);
}

TEST(StepMetadataJson, ReaderRefusals) {
    // `contains` is a part of the expected message, so the reader may add more detail around it.
    struct Case {
        const char* text;
        const char* contains;
    };
    // 2147483648 is one more than a 32-bit integer holds, which makes it an invalid value, while
    // 1.5 and "30" already have the wrong type. Null is refused for task_name because that field
    // is required. The array form fails both when it is empty and when it has more than 14
    // elements.
    const std::vector<Case> cases = {
        {R"({"s":{"task_name":"a","task_name":"b"}})", "duplicate field `task_name`"},
        {R"({"s":{"queue":"q"}})", "missing field `task_name`"},
        {R"({"s":{"task_name":"a","max_retries":2147483648}})", "invalid value"},
        {R"({"s":{"task_name":"a","priority":1.5}})", "invalid type"},
        {R"({"s":{"task_name":"a","timeout_ms":"30"}})", "invalid type"},
        {R"({"s":{"task_name":null}})", "invalid type"},
        {R"({"s":[]})", "invalid length 0, expected struct StepMetadata with 14 elements"},
        {R"({"s":["a",null,null,null,null,null,null,null,null,null,null,null,null,null,null]})", "invalid length"},
        {R"([])", "invalid type: sequence, expected a map"},
        {R"(null)", "invalid type: null, expected a map"},
        {R"({} x)", "trailing characters"},
    };
    for (const Case& c : cases) {
        auto map = read_step_metadata_map(c.text);
        // An assertion, because reading error() below needs a refused result.
        ASSERT_FALSE(map) << c.text;
        EXPECT_NE(map.error().find(c.contains), std::string::npos) << c.text << " => " << map.error();
    }
}

TEST(WorkflowRecords, StatesTextsAndTerminalSets) {
    // parse_run_state takes the exact lower-case text. stored_run_state, used next, takes
    // unreadable text as well and turns it into Pending.
    EXPECT_EQ(parse_run_state("paused"), WorkflowRunState::Paused);
    for (const char* stored : {"PAUSED", "Paused", "", "Running"})
        EXPECT_EQ(stored_run_state(stored), WorkflowRunState::Pending) << stored;
    EXPECT_EQ(stored_node_status("cache-hit"), WorkflowNodeStatus::Pending);
    EXPECT_EQ(status_text(WorkflowNodeStatus::WaitingApproval), "waiting_approval");
    EXPECT_EQ(state_text(WorkflowRunState::CompletedWithFailures), "completed_with_failures");
    // Compensation ends a run either way, compensated or failed; only while it is under way is the
    // run still open.
    EXPECT_TRUE(is_terminal(WorkflowRunState::Compensated));
    EXPECT_TRUE(is_terminal(WorkflowRunState::CompensationFailed));
    EXPECT_FALSE(is_terminal(WorkflowRunState::Compensating));
    EXPECT_FALSE(is_terminal(WorkflowRunState::Paused));
    EXPECT_TRUE(is_terminal(WorkflowNodeStatus::CacheHit));
    EXPECT_TRUE(is_terminal(WorkflowNodeStatus::CompensationFailed));
    EXPECT_FALSE(is_terminal(WorkflowNodeStatus::WaitingApproval));
    EXPECT_FALSE(is_terminal(WorkflowNodeStatus::Compensating));

    EXPECT_EQ(workflow_error::node_not_found("r1", "b").message(), "node 'b' not found in workflow run r1");
    EXPECT_EQ(workflow_error::invalid_transition(WorkflowRunState::Running, WorkflowRunState::Paused).message(),
              "invalid workflow state transition: running \u2192 paused");
    // The version is printed with its sign right after the "v", so -2 gives "v-2".
    EXPECT_EQ(workflow_error::definition_already_exists("etl", -2).message(), "workflow definition already exists: etl v-2");
    EXPECT_EQ(workflow_error::run_not_found("r").message(), "workflow run not found: r");
}

}  // namespace
}  // namespace kestro::workflows
