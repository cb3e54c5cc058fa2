// The module's plain functions and constants.
#include <pybind11/pybind11.h>

#include "python/class_setup.hpp"
#include "python/registry.hpp"

namespace kestro::py {
namespace {

constexpr const char* kReservedPrefixes[] = {
    "auth:", "contract:", "middleware:disabled:", "retention:", "kestro.webhooks", "webhook:", "webhooks:",
};

pyb::object make_reserved_setting_prefixes(pyb::module_& m) {
    return def_function_noargs(m, "reserved_setting_prefixes",
                               "reserved_setting_prefixes()\n--\n\nSettings-key prefixes the dashboard's generic KV "
                               "surface must hide. Sourced\nfrom the core so every shell hides the same keys.",
                               [] {
                                   // Each call builds a new list, so a caller that changes its
                                   // result does not alter what the next one gets.
                                   pyb::list out;
                                   for (const char* p : kReservedPrefixes) out.append(pyb::str(p));
                                   return out;
                               });
}

// The constructor runs as the library loads and only stores the factory. The Python object is made
// later, when add_registered_members calls the factory with the module. The Member value decides
// the order of creation, not the order of these lines.
MemberRegistration reg_prefixes(Member::ReservedSettingPrefixes, "reserved_setting_prefixes",
                                make_reserved_setting_prefixes);
// The factory ignores the module, and its result is an int, not a type, so finish_class is skipped
// for it.
MemberRegistration reg_version(Member::WorkerProtocolVersion, "WORKER_PROTOCOL_VERSION",
                               [](pyb::module_&) -> pyb::object { return pyb::int_(1); });
MemberRegistration reg_steps(Member::CapSteps, "CAP_STEPS",
                             [](pyb::module_&) -> pyb::object { return pyb::str("steps"); });
MemberRegistration reg_lease(Member::CapLease, "CAP_LEASE",
                             [](pyb::module_&) -> pyb::object { return pyb::str("lease"); });

}  // namespace
}  // namespace kestro::py
