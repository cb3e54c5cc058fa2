/*
 * Finds a status by its exact name in kJobStatusNames, or builds an error that lists the accepted
 * names.
 */
#include "core/model/job_status.hpp"

#include <fmt/format.h>

namespace kestro {

Result<JobStatus> job_status_from_name(std::string_view name) {
    // The index found becomes the enum value, so the names must stay in code order.
    for (std::size_t i = 0; i < kJobStatusNames.size(); ++i)
        if (kJobStatusNames[i] == name) return static_cast<JobStatus>(i);
    std::string expected = "one of ";
    for (std::size_t i = 0; i < kJobStatusNames.size(); ++i) {
        if (i) expected += ", ";
        expected += fmt::format("`{}`", kJobStatusNames[i]);
    }
    return fail(QueueError::Json{{fmt::format("unknown variant `{}`, expected {}", name, expected)}});
}

}  // namespace kestro
