// Borrow flags seen from Python: shared borrows run side by side, an exclusive one refuses any
// other use, and every path (including an internal fault) releases the borrow.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <stdexcept>
#include <string>

#include "python/class_setup.hpp"
#include "tests/cpp/python_frame/embedded_interpreter.hpp"

namespace pyb = pybind11;
using namespace kestro::py;

namespace {

struct Probe {
    std::int64_t value = 0;
    // The lambdas below never touch the flag; the refusals the tests expect come from the helpers
    // that bind them.
    BorrowFlag borrow;
};

// The last number is how many leading parameters are required: callback must be given, while value
// in kNew may be left out.
const ParameterList kCall{"Probe", "call", {"callback"}, 1};
const ParameterList kNew{"Probe", "__new__", {"value"}, 0};

}  // namespace

PYBIND11_EMBEDDED_MODULE(borrow_probe, m) {
    install_panic_translator();
    auto cls = make_class<Probe>(m, "Probe", "Probe(value=0)\n--\n\nTest class.", ModuleName::Builtins);
    def_constructor(cls, kNew, [](const Frame& f) { return Probe{f.get<std::int64_t>(0, 0), {}}; });
    // Calls back into Python while the shared borrow is held.
    def_method(cls, kCall, "call($self, callback)\n--\n\n",
               [](Probe&, const Frame& f) { return f.get<AnyObject>(0).value(); });
    // Has the same body as call, so what a callback may do in one and not in the other depends on
    // the kind of borrow alone.
    def_method(cls, ParameterList{"Probe", "call_exclusive", {"callback"}, 1}, "",
               [](Probe&, const Frame& f) { return f.get<AnyObject>(0).value(); }, Borrow::Exclusive);
    def_noargs(cls, "fault", "", [](Probe&) -> int { throw std::runtime_error("boom"); });
    // The setter converts before it assigns, so a value of the wrong type raises and leaves the
    // old one in place.
    def_readwrite(
        cls, "value", "", [](const Probe& p) { return p.value; },
        [](Probe& p, pyb::handle v) { p.value = convert_named<std::int64_t>(v, "value"); });
    def_repr(cls, [](const Probe& p) { return "Probe(" + std::to_string(p.value) + ")"; });
}

namespace {

// Each call gets its own globals, created only once the interpreter is running. A Python error
// comes back as text, so a failed expectation prints it.
std::string run(const char* code) {
    ensure_interpreter();
    pyb::dict g;
    try {
        pyb::exec(code, g);
        return pyb::str(g["result"]).cast<std::string>();
    } catch (pyb::error_already_set& e) {
        return std::string("error: ") + e.what();
    }
}

}  // namespace

// The callback runs while call still holds its shared borrow. The repr, the getter and a nested
// call only share it, but the assignment needs an exclusive one; it is refused and the value stays
// 0.
TEST(Borrow, SharedAllowsSharedAndRefusesExclusive) {
    EXPECT_EQ(run("import borrow_probe as b\np = b.Probe(4)\n"
                  "result = p.call(lambda: (repr(p), p.value, p.call(lambda: 'nested')))\n"),
              "('Probe(4)', 4, 'nested')");
    EXPECT_EQ(run("import borrow_probe as b\np = b.Probe()\n"
                  "def write():\n    try:\n        p.value = 9\n    except RuntimeError as e:\n        return str(e)\n"
                  "result = (p.call(write), p.value)\n"),
              "('Already borrowed', 0)");
}

// The callback catches the refusal itself and returns its text, which call_exclusive hands back as
// the result.
TEST(Borrow, ExclusiveRefusesShared) {
    EXPECT_EQ(run("import borrow_probe as b\np = b.Probe()\n"
                  "def read():\n    try:\n        return p.value\n    except RuntimeError as e:\n        return str(e)\n"
                  "result = p.call_exclusive(read)\n"),
              "Already mutably borrowed");
}

// Three failures hit the same object: a C++ exception, a raising callback and a failed conversion.
// The last assignment needs an exclusive borrow, so it works only if none of them left one behind.
// The first handler catches BaseException because InternalFault is not an Exception.
TEST(Borrow, ReleasedOnFailureAndFault) {
    EXPECT_EQ(run("import borrow_probe as b\np = b.Probe()\n"
                  "try:\n    p.fault()\nexcept BaseException as e:\n    kind = type(e).__name__\n"
                  "try:\n    p.call_exclusive(lambda: 1/0)\nexcept ZeroDivisionError:\n    pass\n"
                  "try:\n    p.value = 'x'\nexcept TypeError:\n    pass\n"
                  "p.value = 5\nresult = (kind, p.value)\n"),
              "('InternalFault', 5)");
}
