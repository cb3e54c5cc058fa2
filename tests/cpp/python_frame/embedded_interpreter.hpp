#pragma once
// One interpreter for the whole test binary, started by the first test that needs it.
#include <pybind11/embed.h>

inline void ensure_interpreter() {
    static pybind11::scoped_interpreter* interpreter = new pybind11::scoped_interpreter();
    (void)interpreter;
}
