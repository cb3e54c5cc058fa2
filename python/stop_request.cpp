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
    kept_.reset();
    throw kept;
}

bool keep_stop_request(pyb::error_already_set& e) {
    if (open_scope == nullptr || e.matches(PyExc_Exception)) return false;
    if (!open_scope->kept_) open_scope->kept_.emplace(e);
    return true;
}

}  // namespace kestro::py
