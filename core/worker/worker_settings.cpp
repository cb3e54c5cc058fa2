/*
 * Turns a task's options, as Python holds them, into the scheduler's TaskConfig. The three text
 * options go through the parsers first, and the first one refused ends the conversion with its
 * error text. The numeric options have no error path here: they are converted to the scheduler's
 * units, raised to a minimum or taken as they are.
 */
#include "core/worker/worker_settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/model/rate.hpp"
#include "core/util/quoted_text.hpp"

namespace kestro::worker {

std::expected<std::optional<scheduler::Rate>, std::string> parse_rate_option(const std::optional<std::string>& text,
                                                                              std::string_view option,
                                                                              std::string_view task) {
    if (!text) return std::optional<scheduler::Rate>{};
    if (auto rate = parse_rate(*text))
        return std::optional<scheduler::Rate>{scheduler::Rate{rate->count, rate->per_second}};
    return std::unexpected(
        fmt::format("invalid {} {} for task {}: expected a rate like \"100/m\"", option, quoted_text(*text), task));
}

std::expected<scheduler::OnExcess, std::string> parse_on_excess(const std::optional<std::string>& text,
                                                                std::string_view task) {
    if (!text || *text == "defer") return scheduler::OnExcess::Defer;
    if (*text == "drop") return scheduler::OnExcess::Drop;
    return std::unexpected(
        fmt::format("invalid on_excess {} for task {}: expected \"defer\" or \"drop\"", quoted_text(*text), task));
}

std::expected<scheduler::TaskConfig, std::string> task_config_from(const TaskOptions& o) {
    scheduler::TaskConfig c;
    auto rate = parse_rate_option(o.rate_limit, "rate_limit", o.name);
    if (!rate) return std::unexpected(rate.error());
    auto budget = parse_rate_option(o.retry_budget, "retry_budget", o.name);
    if (!budget) return std::unexpected(budget.error());
    auto excess = parse_on_excess(o.on_excess, o.name);
    if (!excess) return std::unexpected(excess.error());
    // Each of these expecteds is known to hold a value by now. For the two rates that value is
    // itself an optional, still empty when the option was not given.
    c.rate_limit = *rate;
    c.retry_budget = *budget;
    c.on_excess = *excess;
    c.breaker = scheduler::breaker_settings(o.circuit_breaker_threshold, o.circuit_breaker_window,
                                            o.circuit_breaker_cooldown, o.circuit_breaker_half_open_probes,
                                            o.circuit_breaker_half_open_success_rate);
    // Raised to 1 before the cast, so 0 and -5 both give 1; cast directly, -5 would wrap to a huge
    // unsigned limit.
    if (o.max_in_flight_per_task)
        c.max_in_flight_per_task = static_cast<std::uint64_t>(std::max<std::int64_t>(*o.max_in_flight_per_task, 1));
    // An empty list is not the same as an absent one: it sets retry_delays_ms to an empty vector.
    if (o.retry_delays) {
        std::vector<std::int64_t> delays;
        delays.reserve(o.retry_delays->size());
        for (double seconds : *o.retry_delays) delays.push_back(scheduler::delay_ms_from_seconds(seconds));
        c.retry_delays_ms = std::move(delays);
    }
    c.retry_base_delay_ms = scheduler::delay_ms_from_seconds(o.retry_backoff);
    // With no maximum given, the cap is 300,000 ms, which is five minutes.
    c.max_retry_delay_ms = o.max_retry_delay ? scheduler::ms_from_seconds(*o.max_retry_delay) : 300'000;
    c.max_retries = static_cast<std::int32_t>(o.max_retries);
    c.max_concurrent = o.max_concurrent;
    return c;
}

}  // namespace kestro::worker
