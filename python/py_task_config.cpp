// PyTaskConfig: a plain mutable record; types are checked here, option texts when a worker starts.
#include "python/py_task_config.hpp"

#include <tuple>

#include "python/registry.hpp"

namespace kestro::py {
namespace {

// Builds the Python class PyTaskConfig from one compile-time table, kFields, which pairs each
// option's Python name with its member pointer. The parameter names, the constructor that fills a
// fresh record slot by slot and the read-write attributes are all derived from that table. Both
// the constructor and the setters pass values through assign, so an option converts the same way
// on either path. The table's order fixes which positional argument reaches which field, so moving
// an entry changes the Python interface.
template <auto Member>
struct Field {
    const char* name;
};

// Constructor order, which is also the order of the attribute table.
constexpr auto kFields = std::make_tuple(
    Field<&PyTaskConfig::name>{"name"}, Field<&PyTaskConfig::max_retries>{"max_retries"},
    Field<&PyTaskConfig::retry_backoff>{"retry_backoff"}, Field<&PyTaskConfig::timeout>{"timeout"},
    Field<&PyTaskConfig::priority>{"priority"}, Field<&PyTaskConfig::rate_limit>{"rate_limit"},
    Field<&PyTaskConfig::queue>{"queue"},
    Field<&PyTaskConfig::circuit_breaker_threshold>{"circuit_breaker_threshold"},
    Field<&PyTaskConfig::circuit_breaker_window>{"circuit_breaker_window"},
    Field<&PyTaskConfig::circuit_breaker_cooldown>{"circuit_breaker_cooldown"},
    Field<&PyTaskConfig::retry_delays>{"retry_delays"}, Field<&PyTaskConfig::max_retry_delay>{"max_retry_delay"},
    Field<&PyTaskConfig::max_concurrent>{"max_concurrent"},
    Field<&PyTaskConfig::circuit_breaker_half_open_probes>{"circuit_breaker_half_open_probes"},
    Field<&PyTaskConfig::circuit_breaker_half_open_success_rate>{"circuit_breaker_half_open_success_rate"},
    Field<&PyTaskConfig::max_in_flight_per_task>{"max_in_flight_per_task"},
    Field<&PyTaskConfig::retry_budget>{"retry_budget"}, Field<&PyTaskConfig::on_excess>{"on_excess"});

// Lets assign pick its branch at compile time: a plain std::int32_t has neither reset() nor
// value_type, so the optional branch must not be instantiated for it.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Converts a given value into a field: None clears an optional field and is refused elsewhere.
template <class M>
void assign(M& field, pyb::handle value, const char* name) {
    if constexpr (IsOptional<M>::value) {
        if (value.is_none()) {
            field.reset();
        } else {
            field = convert_named<typename M::value_type>(value, name);
        }
    } else {
        field = convert_named<M>(value, name);
    }
}

const ParameterList kTaskConfigConstructor{
    "PyTaskConfig", "__new__",
    std::apply([](auto... f) { return std::vector<const char*>{f.name...}; }, kFields), 1};

// Kept by hand, unlike the parameter names: a field added to kFields or a default changed in the
// struct must be repeated here.
constexpr const char* kTaskConfigDoc =
    "PyTaskConfig(name, max_retries=3, retry_backoff=1.0, timeout=300, priority=0, rate_limit=None, queue=..., "
    "circuit_breaker_threshold=None, circuit_breaker_window=None, circuit_breaker_cooldown=None, "
    "retry_delays=None, max_retry_delay=None, max_concurrent=None, circuit_breaker_half_open_probes=None, "
    "circuit_breaker_half_open_success_rate=None, max_in_flight_per_task=None, retry_budget=None, "
    "on_excess=None)\n--\n\nTask configuration exposed to Python.";

pyb::object add_task_config_class(pyb::module_& module) {
    auto cls = make_class<PyTaskConfig>(module, "PyTaskConfig", kTaskConfigDoc, ModuleName::Builtins);
    def_constructor(cls, kTaskConfigConstructor, [](const Frame& frame) {
        PyTaskConfig config;
        std::size_t index = 0;
        std::apply(
            [&](auto... field) {
                auto one = [&]<auto Member>(Field<Member> f) {
                    // An omitted argument leaves the struct's default in place, so max_retries
                    // stays 3.
                    if (frame.slot(index)) assign(config.*Member, frame.slot(index), f.name);
                    // Advances past empty slots too; the comma fold runs left to right, so slot 0
                    // goes to name, slot 1 to max_retries and slot 2 to retry_backoff.
                    ++index;
                };
                (one(field), ...);
            },
            kFields);
        return config;
    });
    std::apply(
        [&](auto... field) {
            auto one = [&]<auto Member>(Field<Member> f) {
                // The getter returns a copy, so changing the list read from retry_delays does not
                // change the field; the whole list must be assigned again.
                def_readwrite(
                    cls, f.name, "", [](const PyTaskConfig& self) { return self.*Member; },
                    [name = f.name](PyTaskConfig& self, pyb::handle value) {
                        // Convert first so that a refused value leaves the field as it was.
                        auto converted = self.*Member;
                        assign(converted, value, name);
                        self.*Member = std::move(converted);
                    });
            };
            (one(field), ...);
        },
        kFields);
    return cls;
}

MemberRegistration task_config_registration(Member::PyTaskConfig, "PyTaskConfig", add_task_config_class);

}  // namespace
}  // namespace kestro::py
