#pragma once
// WorkerSteps, made by run_worker (with the worker id as the claim owner) and by
// PyQueue.inherited_worker_steps in a prefork child.
#include <memory>
#include <optional>
#include <string>

#include "core/storage/storage.hpp"
#include "python/class_setup.hpp"

namespace kestro::py {

struct WorkerSteps {
    BorrowFlag borrow;
    std::string owner;
    std::optional<std::string> namespace_;
    std::shared_ptr<Storage> storage;

    static pyb::object new_py_object(std::string owner, std::optional<std::string> namespace_, Storage storage);
};

}  // namespace kestro::py
