#pragma once
// The watch over a coroutine attempt's thread work (the _ThreadWatch class of thread_watch.cpp).
#include <pybind11/pybind11.h>

#include <memory>

#include "python/lingering_work.hpp"

namespace kestro::py {

// The attempt work that runs through `watch` (an executor's _ThreadWatch), counted while it runs; null
// for anything else.
std::shared_ptr<AttemptWork> thread_watch_work(pybind11::handle watch);

}  // namespace kestro::py
