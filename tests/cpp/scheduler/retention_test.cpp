/*
 * Checks how retention settings turn into the windows that apply, and how those windows are
 * published as JSON, read back, reported and announced as text. Each window is an optional number
 * of milliseconds: an absent one is off and prints as null, while zero counts as on. The instants
 * are passed in as fixed numbers, so whole documents and messages can be compared exactly. The log
 * sink is the one piece of global state touched here, and the test that swaps it puts the old one
 * back.
 */
#include "core/scheduler/retention.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/util/log.hpp"

namespace kestro::scheduler::retention {
namespace {

constexpr std::int64_t kDay = 86'400'000;

TEST(RetentionWindows, ConfigThenResultTtlThenDefaults) {
    struct Case {
        const char* name;
        std::optional<RetentionConfig> config;
        std::optional<std::int64_t> result_ttl_ms;
        RetentionWindows expected;
        bool defaulted;
    };
    const std::int64_t ttl = 86'400'000;
    // The first source present is taken whole, not merged window by window. With dead_letter at
    // 3,600,000 and a result_ttl of one day, the other four windows stay off instead of taking the
    // day. The defaults, and a true `defaulted`, need both sources absent; an empty config or a
    // negative result_ttl still counts as a choice.
    const std::vector<Case> cases{
        {"defaults", std::nullopt, std::nullopt, kDefaultRetentionWindows, true},
        {"result_ttl for all five", std::nullopt, ttl, {ttl, ttl, ttl, ttl, ttl}, false},
        {"negative result_ttl switches all off", std::nullopt, -1, {}, false},
        {"config wins over result_ttl", RetentionConfig{.dead_letter_ttl_ms = 3'600'000}, ttl,
         {.dead_letter_ttl_ms = 3'600'000}, false},
        {"empty config: all off", RetentionConfig{}, std::nullopt, {}, false},
        {"negative window is off, zero is on", RetentionConfig{.archived_jobs_ttl_ms = -5, .task_logs_ttl_ms = 0},
         std::nullopt, {.task_logs_ttl_ms = 0}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(effective_windows(c.config, c.result_ttl_ms), c.expected) << c.name;
        EXPECT_EQ(defaulted(c.config, c.result_ttl_ms), c.defaulted) << c.name;
    }
}

TEST(EffectiveRetention, DocumentJsonKeepsMemberOrderAndNullsOffWindows) {
    // The result_ttl passed here must leave no trace, since a config is given: four of the windows
    // below print as null.
    const auto doc = effective_retention(RetentionConfig{.dead_letter_ttl_ms = 3'600'000}, 86'400'000, std::nullopt,
                                         1'700'000'000'000);
    EXPECT_EQ(effective_key(std::nullopt), "retention:effective:default");
    EXPECT_EQ(effective_key(std::string("acme")), "retention:effective:acme");
    EXPECT_EQ(*effective_json(doc),
              R"({"enabled":true,"defaulted":false,"namespace":"default","reported_at":1700000000000,)"
              R"("windows":{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":3600000,"task_logs_ttl_ms":null,)"
              R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})");
    // No window is on, so `enabled` is false, but `defaulted` is false too because the caller did
    // supply a config.
    const auto off = effective_retention(RetentionConfig{}, std::nullopt, std::string("acme"), 5);
    EXPECT_FALSE(off.enabled);
    EXPECT_FALSE(off.defaulted);
    EXPECT_EQ(off.namespace_, "acme");
    // The round trip holds only if null is read back as an absent window, not as zero, which would
    // switch it on.
    EXPECT_EQ(*parse_effective(*effective_json(doc)), doc);
}

TEST(EffectiveRetention, ReadingBackNormalizesOrRefuses) {
    // Missing window members read as off; unknown members are skipped; the order is restored.
    const auto normalized = normalize_published(
        std::nullopt, R"({"windows":{"task_logs_ttl_ms":5},"extra":[1],"reported_at":9,"namespace":"default",)"
                      R"("defaulted":false,"enabled":true})");
    ASSERT_TRUE(normalized);
    EXPECT_EQ(*normalized,
              R"({"enabled":true,"defaulted":false,"namespace":"default","reported_at":9,"windows":)"
              R"({"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":5,)"
              R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})");

    std::vector<std::string> warnings;
    std::mutex m;
    // The sink holds references to `warnings` and `m`, so it must be gone before they are. Keep to
    // EXPECT until it is restored: a failing ASSERT would leave the test early with the sink still
    // installed.
    auto previous = log::set_sink([&](const log::Record& r) {
        std::lock_guard lock(m);
        if (r.level == log::Level::Warn) warnings.emplace_back(r.message);
    });
    // An empty `windows` is acceptable, but `reported_at` is required, so this document is
    // refused.
    const char* missing = R"({"enabled":true,"defaulted":false,"namespace":"default","windows":{}})";
    EXPECT_FALSE(normalize_published(std::nullopt, missing));
    // Both copies of `enabled` agree, and the repeat alone is enough for refusal.
    const char* duplicate = R"({"enabled":true,"enabled":true,"defaulted":false,"namespace":"x","reported_at":1,"windows":{}})";
    EXPECT_FALSE(normalize_published(std::string("x"), duplicate));
    log::set_sink(previous);

    EXPECT_NE(parse_effective(missing).error().message().find("missing field `reported_at`"), std::string::npos);
    EXPECT_NE(parse_effective(duplicate).error().message().find("duplicate field `enabled`"), std::string::npos);
    ASSERT_EQ(warnings.size(), 2u);
    // rfind with position 0 tests for a prefix, which leaves the parser's own reason after the
    // colon free to vary.
    EXPECT_EQ(warnings[0].rfind("published retention document for default is unparseable: ", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("published retention document for x is unparseable: ", 0), 0u) << warnings[1];
}

TEST(RetentionReport, DryRunJsonCountsAndTotals) {
    const auto windows = effective_windows(RetentionConfig{.archived_jobs_ttl_ms = 1'000}, std::nullopt);
    // Counts are printed as given and summed, 3 + 4 + 0 + 0 + 1 = 8. The 4 dead letters stay in
    // although their window is off.
    EXPECT_EQ(*dry_run_json(windows, false, std::string("ns"), 50'000, RetentionCounts{3, 4, 0, 0, 1}),
              R"({"enabled":true,"defaulted":false,"namespace":"ns","reference_time":50000,"windows":)"
              R"({"archived_jobs_ttl_ms":1000,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,)"
              R"("task_metrics_ttl_ms":null,"job_errors_ttl_ms":null},)"
              R"("counts":{"archived_jobs":3,"dead_letter":4,"task_logs":0,"task_metrics":0,"job_errors":1},"total":8})");

    // A cutoff is the reference time minus the window: -10 - 1,000 = -1,010. Subtracting INT64_MAX
    // from -10 would land 9 below INT64_MIN, hence the clamp. A window that is off yields no
    // cutoff at all.
    const auto c = cutoffs(RetentionWindows{.archived_jobs_ttl_ms = 1'000, .job_errors_ttl_ms = INT64_MAX}, -10);
    EXPECT_EQ(c.archived_jobs, -1'010);
    EXPECT_EQ(c.job_errors, INT64_MIN);  // saturates
    EXPECT_FALSE(c.dead_letter);
}

TEST(RetentionAnnouncement, WindowAndInstantTexts) {
    struct WindowCase {
        std::int64_t ms;
        const char* text;
    };
    // The text uses the largest unit that divides the window evenly: 5,400,000 is 90 minutes but
    // not whole hours, so "90m" and not "1.5h". Zero divides by every unit and therefore takes the
    // first, days.
    for (const auto& c : std::vector<WindowCase>{{7 * kDay, "7d"}, {90'000, "90s"}, {5'400'000, "90m"},
                                                 {7'200'000, "2h"}, {1'500, "1500ms"}, {0, "0d"}})
        EXPECT_EQ(window_text(c.ms), c.text) << c.ms;

    EXPECT_EQ(instant_text(0), "1970-01-01T00:00:00+00:00");
    EXPECT_EQ(instant_text(1'700'000'000'123), "2023-11-14T22:13:20.123+00:00");
    // Instants before the epoch must round down to the second: -1 ms is second -1 plus 999 ms.
    // Rounding towards zero would give second 0 and a negative fraction.
    EXPECT_EQ(instant_text(-1), "1969-12-31T23:59:59.999+00:00");
    EXPECT_EQ(instant_text(253'402'300'799'999), "9999-12-31T23:59:59.999+00:00");
    // An instant too far out for a four-digit year falls back to the raw millisecond count.
    EXPECT_EQ(instant_text(INT64_MIN), "-9223372036854775808ms");
}

TEST(RetentionAnnouncement, DefaultsAreListedInAnnouncementOrder) {
    const std::int64_t now = 1'700'000'000'000;
    // The order differs from the JSON documents: task_logs comes last here but third there.
    EXPECT_EQ(defaults_announcement(std::nullopt, kDefaultRetentionWindows, now),
              "retention is ON by default for namespace 'default': history is auto-deleted on the recommended "
              "windows below. Set explicit windows, or pass an empty retention config to disable."
              "\n  archived_jobs: delete after 7d (cutoff 2023-11-07T22:13:20+00:00)"
              "\n  dead_letter: delete after 30d (cutoff 2023-10-15T22:13:20+00:00)"
              "\n  task_metrics: delete after 7d (cutoff 2023-11-07T22:13:20+00:00)"
              "\n  job_errors: delete after 7d (cutoff 2023-11-07T22:13:20+00:00)"
              "\n  task_logs: delete after 3d (cutoff 2023-11-11T22:13:20+00:00)");
    // Only windows that are on get a line. The cutoff is 10,000 - 1,500 = 8,500 ms, which shows
    // its fraction because it is not a whole second.
    const auto one = defaults_announcement(std::string("acme"), RetentionWindows{.task_logs_ttl_ms = 1'500}, 10'000);
    EXPECT_NE(one.find("namespace 'acme'"), std::string::npos);
    EXPECT_NE(one.find("\n  task_logs: delete after 1500ms (cutoff 1970-01-01T00:00:08.500+00:00)"), std::string::npos);
    EXPECT_EQ(one.find("archived_jobs"), std::string::npos);
}

}  // namespace
}  // namespace kestro::scheduler::retention
