/*
 * Pins down how worker options and queue settings turn into scheduler configuration. Task options
 * are strict: a bad rate or on_excess string comes back as an error naming the option and task,
 * while out-of-range numbers are clamped or zeroed. Queue JSON is lenient inside a queue, dropping
 * just the member that doesn't fit, but a wrong overall shape rejects the whole text.
 */
#include "core/worker/worker_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestro::worker {
namespace {

using scheduler::OnExcess;

TEST(TaskSettings, RateOptionsAndOnExcess) {
    // An absent option is a success holding no rate, so callers must tell that apart from an
    // error.
    EXPECT_FALSE(parse_rate_option(std::nullopt, "rate_limit", "t").value().has_value());
    auto rate = parse_rate_option("100/m", "rate_limit", "t").value();
    ASSERT_TRUE(rate);
    EXPECT_DOUBLE_EQ(rate->capacity, 100);
    EXPECT_EQ(parse_rate_option("fast", "retry_budget", "app.send").error(),
              "invalid retry_budget \"fast\" for task app.send: expected a rate like \"100/m\"");
    // The rejected text is escaped inside the message, so its quote and newline appear as \" and
    // \n and the message stays on one line.
    EXPECT_EQ(parse_rate_option("a\"b\n", "rate_limit", "t").error(),
              "invalid rate_limit \"a\\\"b\\n\" for task t: expected a rate like \"100/m\"");

    EXPECT_EQ(parse_on_excess(std::nullopt, "t").value(), OnExcess::Defer);
    EXPECT_EQ(parse_on_excess("defer", "t").value(), OnExcess::Defer);
    EXPECT_EQ(parse_on_excess("drop", "t").value(), OnExcess::Drop);
    EXPECT_EQ(parse_on_excess("Drop", "t").error(), "invalid on_excess \"Drop\" for task t: expected \"defer\" or \"drop\"");
}

TEST(TaskSettings, ConversionsAndCheckOrder) {
    TaskOptions o{.name = "t"};
    // Delays are seconds turned into milliseconds: 1.5 gives 1500, while the negative and the
    // infinite entry become 0 and keep their place in the list.
    o.retry_delays = std::vector<double>{1.5, -2, std::numeric_limits<double>::infinity()};
    o.retry_backoff = std::nan("");
    o.circuit_breaker_window = 10;  // no threshold: no breaker
    o.max_in_flight_per_task = -4;
    o.max_concurrent = 7;
    auto c = task_config_from(o).value();
    EXPECT_EQ(c.retry_delays_ms, (std::vector<std::int64_t>{1500, 0, 0}));
    EXPECT_EQ(c.retry_base_delay_ms, 0);
    EXPECT_EQ(c.max_retry_delay_ms, 300'000);
    EXPECT_FALSE(c.breaker);
    // A limit of -4 is raised to 1 rather than wrapping to a huge unsigned value.
    EXPECT_EQ(c.max_in_flight_per_task, 1u);
    EXPECT_EQ(c.max_concurrent, 7);
    EXPECT_EQ(c.max_retries, 3);

    // The same options are reused, so the window of 10 set earlier now takes effect as 10'000 ms,
    // and the unset cooldown falls back to 300 seconds.
    o.circuit_breaker_threshold = 4;
    // Multiplying this by 1000 would overflow, so the result saturates at the 64-bit maximum.
    o.max_retry_delay = std::numeric_limits<std::int64_t>::max();
    c = task_config_from(o).value();
    ASSERT_TRUE(c.breaker);
    EXPECT_EQ(c.breaker->threshold, 4);
    EXPECT_EQ(c.breaker->window_ms, 10'000);
    EXPECT_EQ(c.breaker->cooldown_ms, 300'000);
    EXPECT_EQ(c.max_retry_delay_ms, std::numeric_limits<std::int64_t>::max());

    // The first bad option in the order rate_limit, retry_budget, on_excess is the one reported.
    o.on_excess = "never";
    o.retry_budget = "x";
    o.rate_limit = "y";
    EXPECT_TRUE(task_config_from(o).error().starts_with("invalid rate_limit \"y\""));
    o.rate_limit = "5/s";
    EXPECT_TRUE(task_config_from(o).error().starts_with("invalid retry_budget \"x\""));
    // An absent budget is valid, which lets the check reach on_excess.
    o.retry_budget.reset();
    EXPECT_TRUE(task_config_from(o).error().starts_with("invalid on_excess \"never\""));
}

TEST(QueueConfigs, EachMemberKeepsWhatFits) {
    auto parsed = parse_queue_configs(R"({
        "emails": {"rate_limit": "10/s", "max_concurrent": 3, "codel_target_ms": 5, "codel_interval_ms": 100,
                   "dispatch_order": "lifo"},
        "bulk": {"rate_limit": 5, "max_concurrent": 2.5, "codel_target_ms": 5, "dispatch_order": "LIFO"},
        "odd": {"rate_limit": "soon", "max_concurrent": -1, "codel_target_ms": 0, "codel_interval_ms": 10},
        "plain": {}
    })");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 4u);
    // Entries keep the order of the JSON text, not alphabetical order, so they can be read by
    // index.
    const auto& e = (*parsed)[0];
    EXPECT_EQ(e.queue, "emails");
    ASSERT_TRUE(e.config.rate_limit);
    EXPECT_DOUBLE_EQ(e.config.rate_limit->refill_per_sec, 10);
    EXPECT_EQ(e.config.max_concurrent, 3);
    ASSERT_TRUE(e.codel);
    EXPECT_EQ(e.codel->target_ms, 5);
    EXPECT_EQ(e.codel->interval_ms, 100);
    EXPECT_TRUE(e.lifo);

    const auto& b = (*parsed)[1];
    EXPECT_EQ(b.queue, "bulk");
    // A bare number is no rate, 2.5 is no whole count, codel needs its interval too, and "LIFO"
    // fails the case-sensitive match.
    EXPECT_FALSE(b.config.rate_limit);
    EXPECT_FALSE(b.config.max_concurrent);
    EXPECT_FALSE(b.codel);
    EXPECT_FALSE(b.lifo);

    const auto& odd = (*parsed)[2];
    EXPECT_FALSE(odd.config.rate_limit);
    EXPECT_EQ(odd.config.max_concurrent, -1);  // the low 32 bits of -1
    // Both codel members are present here, but a target of 0 disables it.
    EXPECT_FALSE(odd.codel);
    EXPECT_EQ((*parsed)[3].queue, "plain");
}

TEST(QueueConfigs, WrongShapesAreIgnoredWhole) {
    // One non-object value or a repeated queue name is enough to reject everything.
    for (const char* text : {"[1]", "{", "{\"a\": 1}", "{\"a\": {}, \"a\": {}}", "\"x\"", ""})
        EXPECT_FALSE(parse_queue_configs(text)) << text;
    EXPECT_EQ(parse_queue_configs("{}")->size(), 0u);
    // Above the signed 64-bit range: no limit.
    EXPECT_FALSE((*parse_queue_configs(R"({"q": {"max_concurrent": 18446744073709551615}})"))[0].config.max_concurrent);
}

TEST(RegistryFingerprint, SortedDistinctKeys) {
    EXPECT_EQ(registry_fingerprint({"tasks.mul", "é", "tasks.add"}), "2ae60e0457e81252");
    // The repeated "tasks.add" and the different order must not alter the result.
    EXPECT_EQ(registry_fingerprint({"tasks.add", "tasks.mul", "é", "tasks.add"}), "2ae60e0457e81252");
    EXPECT_EQ(registry_fingerprint({"x"}), "e601743a248ddc1e");
    EXPECT_FALSE(registry_fingerprint({}));
}

}  // namespace
}  // namespace kestro::worker
