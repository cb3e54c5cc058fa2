/*
 * Keeps one Python exception per scope until the scope's owner raises it. Open scopes form a
 * per-thread stack linked through outer_, so they must close in reverse order of opening.
 */
#include "python/stop_request.hpp"

#include <utility>

namespace kestro::py {
namespace {

thread_local StopRequestScope* open_scope = nullptr;

}  // namespace

StopRequestScope::StopRequestScope() : outer_(open_scope) { open_scope = this; }

StopRequestScope::~StopRequestScope() { open_scope = outer_; }

void StopRequestScope::raise_kept() {
    if (!kept_) return;
    pyb::error_already_set kept = std::move(*kept_);
    // Emptied before the throw, so a kept exception is raised once.
    kept_.reset();
    throw kept;
}

void StopRequestScope::raise_kept_over(pyb::error_already_set& failure) {
    if (!kept_) return;
    pyb::error_already_set kept = std::move(*kept_);
    kept_.reset();
    // An exception must not become its own context, which would make the chain a cycle.
    if (kept.value().ptr() != failure.value().ptr())
        PyException_SetContext(kept.value().ptr(), failure.value().inc_ref().ptr());  // steals the reference
    throw kept;
}

void StopRequestScope::keep(pyb::error_already_set& e) {
    if (!kept_) kept_.emplace(e);
}

bool keep_stop_request(pyb::error_already_set& e) {
    if (open_scope == nullptr || e.matches(PyExc_Exception)) return false;
    open_scope->keep(e);
    return true;
}

}  // namespace kestro::py
