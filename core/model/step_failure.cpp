/*
 * Converts names to the two step enumerations, binds those enumerations to JSON fields, and turns
 * a refused step commit into a QueueError. Both name lookups share index_of and cast its index
 * straight to the enum, so each name array must follow its enumerators' values.
 */
#include "core/model/step_failure.hpp"

#include <fmt/format.h>

namespace kestro {

namespace {

template <std::size_t N>
Result<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return i;
    std::string expected = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) expected += ", ";
        expected += fmt::format("`{}`", names[i]);
    }
    return fail(QueueError::Json{{fmt::format("unknown variant `{}`, expected {}", name, expected)}});
}

}  // namespace

Result<StepFailureKind> step_failure_kind_from_name(std::string_view name) {
    auto i = index_of(kStepFailureKindNames, name);
    // The two results differ in value type, so the error is moved into a new one.
    if (!i) return fail(std::move(i).error());
    return static_cast<StepFailureKind>(*i);
}

Result<StepKind> step_kind_from_name(std::string_view name) {
    auto i = index_of(kStepKindNames, name);
    if (!i) return fail(std::move(i).error());
    return static_cast<StepKind>(*i);
}

// Both lambdas hold a reference to target, which must outlive the returned EnumTarget. The closing
// flag is what differs from step_kind_target: here an index is accepted as well as a name.
json::EnumTarget step_failure_kind_target(StepFailureKind& target) {
    return {kStepFailureKindNames, [&target] { return static_cast<std::size_t>(target); },
            [&target](std::size_t i) { target = static_cast<StepFailureKind>(i); }, true};
}

json::EnumTarget step_kind_target(StepKind& target) {
    return {kStepKindNames, [&target] { return static_cast<std::size_t>(target); },
            [&target](std::size_t i) { target = static_cast<StepKind>(i); }, false};
}

QueueError step_commit_refused_error(std::string_view job_id, std::optional<std::string> message,
                                     StepFailureKind kind) {
    // Only an absent message gets the made-up sentence; an empty string counts as text and is
    // kept.
    std::string text = message ? std::move(*message)
                               : fmt::format("a step commit for job {} was refused without saying why", job_id);
    switch (kind) {
    case StepFailureKind::Superseded: return QueueError::ExecutionClaimLost{std::string(job_id)};
    case StepFailureKind::Permanent: return QueueError::StepRefused{std::move(text)};
    case StepFailureKind::Retryable: break;
    }
    return QueueError::Other{std::move(text)};
}

}  // namespace kestro
