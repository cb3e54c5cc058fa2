// Forwards native log records to Python's `logging`, one logger per record target.
#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/util/log.hpp"
#include "python/class_setup.hpp"
#include "python/registry.hpp"
#include "python/stop_request.hpp"

namespace kestro::py {
namespace {

int python_level(log::Level level) {
    switch (level) {
        case log::Level::Error: return 40;
        case log::Level::Warn: return 30;
        case log::Level::Info: return 20;
        case log::Level::Debug: return 10;
        case log::Level::Trace: return 5;
    }
    return 0;
}

struct CachedLogger {
    pyb::object logger;
    std::unordered_map<int, bool> enabled;
};

// Loggers are cached for the life of the process; Python's logging configuration is expected to be
// in place before the bridge is switched on. The cache is only touched with the GIL held.
std::unordered_map<std::string, CachedLogger>* g_loggers = nullptr;
std::atomic<bool> g_installed{false};

void forward(const log::Record& record) {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return;
    pyb::gil_scoped_acquire gil;
    try {
        std::string target(record.target);
        auto it = g_loggers->find(target);
        if (it == g_loggers->end()) {
            std::string name;
            for (std::size_t i = 0; i < target.size(); ++i) {
                if (target.compare(i, 2, "::") == 0) {
                    name.push_back('.');
                    ++i;
                } else {
                    name.push_back(target[i]);
                }
            }
            auto logger = pyb::module_::import("logging").attr("getLogger")(name);
            it = g_loggers->emplace(target, CachedLogger{logger, {}}).first;
        }
        int level = python_level(record.level);
        auto en = it->second.enabled.find(level);
        if (en == it->second.enabled.end())
            en = it->second.enabled.emplace(level, it->second.logger.attr("isEnabledFor")(level).cast<bool>()).first;
        if (!en->second) return;
        auto& logger = it->second.logger;
        auto rec = logger.attr("makeRecord")(logger.attr("name"), level, pyb::str(std::string(record.file)),
                                             record.line, pyb::str(std::string(record.message)), pyb::tuple(),
                                             pyb::none());
        logger.attr("handle")(rec);
    } catch (pyb::error_already_set& e) {
        // A Ctrl-C landing in a handler is no logging failure: the worker or the call running here raises it.
        if (keep_stop_request(e)) return;
        e.discard_as_unraisable("kestro native logging bridge");
    }
}

pyb::object make_init_native_logging(pyb::module_& m) {
    return def_function_noargs(
        m, "_init_native_logging",
        "_init_native_logging()\n--\n\nActivate the bridge from native log records to Python's logging.\n\n"
        "Called explicitly from the package's logging configuration (`kestro.log_config.configure()`)\n"
        "rather than at module initialisation, so that a cold import, which can run while a\n"
        "connection pool is blocking the interpreter lock on retries, does not trip the bridge's\n"
        "flush path.",
        [] {
            try {
                pyb::module_::import("logging");
            } catch (pyb::error_already_set& e) {
                throw std::runtime_error("Failed to initialize python logging: " + std::string(e.what()));
            }
            bool expected = false;
            if (!g_installed.compare_exchange_strong(expected, true)) return;  // a second call changes nothing
            g_loggers = new std::unordered_map<std::string, CachedLogger>();  // lives for the process
            log::set_max_level(log::Level::Debug);
            log::set_sink(forward);
        });
}

MemberRegistration reg(Member::InitNativeLogging, "_init_native_logging", make_init_native_logging);

}  // namespace
}  // namespace kestro::py
