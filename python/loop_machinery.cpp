#include "python/loop_machinery.hpp"

#include <string_view>

#include "python/thread_frames.hpp"

namespace kestro::py::loop_machinery {
namespace {

// Whether `name` names asyncio's package or one of its modules, or the module of the weak set asyncio
// registers each task in (from the task's C constructor, under the code that made it).
bool machinery_module(std::string_view name) {
    return name == "asyncio" || name.starts_with("asyncio.") || name == "_weakrefset";
}

}  // namespace

bool inside(unsigned long thread) {
    PyFrameObject* frame = innermost_frame(thread);
    if (!frame) return false;
    PyObject* globals = PyFrame_GetGlobals(frame);
    // Read from the frame's module dict: no Python code runs.
    PyObject* name = globals && PyDict_Check(globals) ? PyDict_GetItemString(globals, "__name__") : nullptr;
    Py_ssize_t size = 0;
    const char* text = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    const bool in_machinery = text && machinery_module(std::string_view(text, static_cast<std::size_t>(size)));
    Py_XDECREF(globals);
    Py_DECREF(frame);
    PyErr_Clear();
    return in_machinery;
}

}  // namespace kestro::py::loop_machinery
