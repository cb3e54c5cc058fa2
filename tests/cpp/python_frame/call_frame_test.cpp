// The call frame against a real interpreter: binding messages, conversions and the panic class.
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "python/call_frame.hpp"
#include "python/stop_request.hpp"
#include "tests/cpp/python_frame/embedded_interpreter.hpp"

namespace pyb = pybind11;
using namespace kestro::py;

namespace {

// The closing number counts the required parameters from the left, so ttl_ms is optional here. The
// first two strings form the "PyQueue.acquire_lock()" that opens each message.
const ParameterList kAcquireLock{"PyQueue", "acquire_lock", {"lock_name", "owner_id", "ttl_ms"}, 2};
const ParameterList kGetJob{"PyQueue", "get_job", {"job_id"}, 1};
const ParameterList kDeadLetters{"PyQueue", "dead_letters", {"limit", "offset"}, 0};
// Without an owner the messages say "three()" with no class in front. Three required names are
// needed to reach the list form "'a', 'b', and 'c'".
const ParameterList kThree{nullptr, "three", {"a", "b", "c"}, 3};
const ParameterList kKinds{nullptr, "kinds", {"value"}, 1};

// Binds one argument, converts it to T and casts it back, so the repr on the Python side shows
// what the conversion made of it: as_float(3) gives 3.0.
template <class T>
pyb::object convert_one(const pyb::args& a, const pyb::kwargs& k) {
    Frame f(kKinds, a, k);
    return pyb::cast(f.get<T>(0));
}

}  // namespace

// The probes take raw args and kwargs, which pybind11 passes on unconverted, so the binding and
// conversion messages under test come from Frame.
PYBIND11_EMBEDDED_MODULE(frame_probe, m) {
    install_panic_translator();
    m.def("acquire_lock", [](pyb::args a, pyb::kwargs k) {
        Frame f(kAcquireLock, a, k);
        auto name = f.get<std::string>(0);
        auto owner = f.get<std::string>(1);
        // The second argument of get is the value for a parameter the caller left out. A bool
        // passes as an integer, so True gives a ttl of 1.
        auto ttl = f.get<std::int64_t>(2, 30000);
        return pyb::make_tuple(name, owner, ttl);
    });
    m.def("get_job", [](pyb::args a, pyb::kwargs k) { return Frame(kGetJob, a, k).get<std::string>(0); });
    m.def("dead_letters", [](pyb::args a, pyb::kwargs k) {
        Frame f(kDeadLetters, a, k);
        // The default does not stand in for an explicit None: dead_letters(None) raises a
        // TypeError instead of using 10.
        auto limit = f.get<std::int64_t>(0, 10);
        auto offset = f.get<std::int64_t>(1, 0);
        return pyb::make_tuple(limit, offset);
    });
    // Reads the same first parameter through opt, which gives an empty optional both for None and
    // for a missing argument.
    m.def("dead_letters_after", [](pyb::args a, pyb::kwargs k) {
        Frame f(kDeadLetters, a, k);
        auto after = f.opt<std::string>(0);
        return after ? pyb::object(pyb::str(*after)) : pyb::object(pyb::none());
    });
    // Nothing is read from the frame, so the errors expected of three() show that binding is
    // checked when the Frame is constructed.
    m.def("three", [](pyb::args a, pyb::kwargs k) { Frame f(kThree, a, k); });
    m.def("as_str", &convert_one<std::string>);
    m.def("as_bool", &convert_one<bool>);
    m.def("as_float", &convert_one<double>);
    m.def("as_i64", &convert_one<std::int64_t>);
    // The narrower and unsigned types are bound separately because their limits differ, and so
    // does the text: 2**31 is out of range for as_i32, while 2**63 is too big to convert for
    // as_i64.
    m.def("as_i32", &convert_one<std::int32_t>);
    m.def("as_u32", &convert_one<std::uint32_t>);
    m.def("as_u64", &convert_one<std::uint64_t>);
    // Builds the Python bytes from pointer and length, so a zero byte does not end the value: [0,
    // 255] comes back as two bytes.
    m.def("as_bytes", [](pyb::args a, pyb::kwargs k) {
        kestro::Bytes b = Frame(kKinds, a, k).get<kestro::Bytes>(0);
        return pyb::bytes(reinterpret_cast<const char*>(b.data()), b.size());
    });
    m.def("as_str_list", &convert_one<std::vector<std::string>>);
    m.def("as_dict", [](pyb::args a, pyb::kwargs k) { return Frame(kKinds, a, k).get<Dict>(0).value; });
    // A plain C++ exception, which must reach Python as InternalFault and not as an ordinary
    // error.
    m.def("fault", []() { throw std::logic_error("broken invariant"); });
    // The Result always holds an error, so unwrap has to raise; the int is never produced.
    m.def("queue_error", []() {
        kestro::Result<int> r = std::unexpected(kestro::QueueError(kestro::QueueError::JobNotFound{"j1"}));
        return unwrap(std::move(r));
    });
    // calls_back(fn, fail=False): calls fn, containing what it raises as our callbacks (a log handler) do,
    // then fails with ValueError when asked to.
    m.add_object("calls_back",
                 module_function(m, fast_call_entry("calls_back", "calls_back(fn, fail=False)\n--\n\n",
                                                    [](PyObject*, PyObject* const* args, std::size_t nargs,
                                                       PyObject*) -> pyb::object {
                                                        try {
                                                            pyb::handle fn = args[0];
                                                            fn();
                                                        } catch (pyb::error_already_set& e) {
                                                            // An ordinary exception ends the call here with
                                                            // "contained". For a stop request keep_stop_request
                                                            // returns true and the function runs on to its own
                                                            // ending, but the caller still sees the stop request
                                                            // in place of that ending.
                                                            if (!keep_stop_request(e)) return pyb::str("contained");
                                                        }
                                                        // args holds only what the caller passed, so nargs
                                                        // is checked before the second entry is read.
                                                        if (nargs > 1 && PyObject_IsTrue(args[1]))
                                                            raise_value_error("own failure");
                                                        return pyb::str("returned");
                                                    })));
}

namespace {

// All tests in this file share these globals, so names that one test defines stay visible to later
// ones. The interpreter has to be started before the static dict is built.
pyb::dict& scope() {
    ensure_interpreter();
    static pyb::dict globals = [] {
        pyb::dict g;
        // Idx offers nothing but __index__, to show that integers are accepted through it. Seq is
        // registered as a Sequence because its methods alone do not make it one for isinstance.
        pyb::exec("import frame_probe as p\nclass Idx:\n    def __index__(self): return 7\n"
                  "class Seq:\n    def __len__(self): return 2\n    def __getitem__(self, i):\n"
                  "        if i >= 2: raise IndexError(i)\n        return ['x', 'y'][i]\n"
                  "import collections.abc\ncollections.abc.Sequence.register(Seq)\n",
                  g);
        return g;
    }();
    return globals;
}

// "Type: message" of the exception the expression raises, or "ok: repr" when it returns.
std::string outcome(const std::string& expr) {
    pyb::dict& g = scope();
    try {
        pyb::object v = pyb::eval(expr, g);
        // Uses repr so that the type shows in the text: a str reads 'ab' and bytes read b'ab'.
        return "ok: " + pyb::repr(v).cast<std::string>();
    } catch (pyb::error_already_set& e) {
        return pyb::handle(e.type()).attr("__name__").cast<std::string>() + ": " +
               pyb::str(e.value()).cast<std::string>();
    }
}

struct Case {
    const char* expr;
    const char* expected;
};

// A failing row does not stop the ones after it, and the expression printed with it tells which
// row it was.
void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(outcome(c.expr), c.expected) << c.expr;
}

}  // namespace

// A missing-argument message lists only the required names still unbound, in declaration order:
// with owner_id given by keyword, only lock_name is reported. Of two unknown keywords the first is
// named. The "from 0 to 2" wording appears where some parameters are optional.
TEST(CallFrame, BindingMessages) {
    check({
        {"p.get_job()", "TypeError: PyQueue.get_job() missing 1 required positional argument: 'job_id'"},
        {"p.get_job('a', job_id='b')", "TypeError: PyQueue.get_job() got multiple values for argument 'job_id'"},
        {"p.get_job('a', jobid='b', other=1)", "TypeError: PyQueue.get_job() got an unexpected keyword argument 'jobid'"},
        {"p.get_job('a', 'b')", "TypeError: PyQueue.get_job() takes 1 positional arguments but 2 were given"},
        {"p.dead_letters(1, 2, 3)",
         "TypeError: PyQueue.dead_letters() takes from 0 to 2 positional arguments but 3 were given"},
        {"p.acquire_lock()",
         "TypeError: PyQueue.acquire_lock() missing 2 required positional arguments: 'lock_name' and 'owner_id'"},
        {"p.acquire_lock(ttl_ms=1, owner_id='o')",
         "TypeError: PyQueue.acquire_lock() missing 1 required positional argument: 'lock_name'"},
        {"p.three()", "TypeError: three() missing 3 required positional arguments: 'a', 'b', and 'c'"},
        {"p.three(b=1)", "TypeError: three() missing 2 required positional arguments: 'a' and 'c'"},
        {"p.acquire_lock(owner_id='o', lock_name='l')", "ok: ('l', 'o', 30000)"},
        {"p.acquire_lock('l', 'o', True)", "ok: ('l', 'o', 1)"},
        {"p.dead_letters(offset=5)", "ok: (10, 5)"},
    });
}

// Sets the two ways of reading an optional parameter side by side: get with a default rejects
// None, opt takes it as absent.
TEST(CallFrame, NoneAgainstDefaults) {
    check({
        {"p.dead_letters(None)", "TypeError: 'NoneType' object cannot be interpreted as an integer"},
        {"p.dead_letters_after(None)", "ok: None"},
        {"p.dead_letters_after()", "ok: None"},
        {"p.dead_letters_after('c')", "ok: 'c'"},
    });
}

// The integer rows sit on the limits: -2**63 and 2**64 - 1 still fit, 2**63 and 2**64 are one too
// many. bool is strict and refuses 1. A str is refused as a list of strings although it is a
// sequence, so 'ab' does not turn into ['a', 'b'].
TEST(CallFrame, Conversions) {
    check({
        {"p.as_str(b'x')", "TypeError: 'bytes' object is not an instance of 'str'"},
        {"p.as_str(None)", "TypeError: 'None' is not an instance of 'str'"},
        {"p.as_str('h\\u00e9')", "ok: 'hé'"},
        {"p.as_bool(1)", "TypeError: 'int' object is not an instance of 'bool'"},
        {"p.as_bool(False)", "ok: False"},
        {"p.as_i64(2**63)", "OverflowError: int too big to convert"},
        {"p.as_i64(1.5)", "TypeError: 'float' object cannot be interpreted as an integer"},
        {"p.as_i64(Idx())", "ok: 7"},
        {"p.as_i64(-2**63)", "ok: -9223372036854775808"},
        {"p.as_i32(2**31)", "OverflowError: out of range integral type conversion attempted"},
        {"p.as_i32(-2**31)", "ok: -2147483648"},
        {"p.as_u32(-1)", "OverflowError: out of range integral type conversion attempted"},
        {"p.as_u64(2**64)", "OverflowError: out of range integral type conversion attempted"},
        {"p.as_u64(2**64 - 1)", "ok: 18446744073709551615"},
        {"p.as_float(3)", "ok: 3.0"},
        {"p.as_float('1')", "TypeError: must be real number, not str"},
        {"p.as_bytes(bytearray(b'ab'))", "ok: b'ab'"},
        {"p.as_bytes([0, 255])", "ok: b'\\x00\\xff'"},
        {"p.as_bytes([256])", "OverflowError: out of range integral type conversion attempted"},
        {"p.as_bytes('ab')", "TypeError: kinds() argument 'value' must be bytes, not str"},
        {"p.as_str_list(('a', 'b'))", "ok: ['a', 'b']"},
        {"p.as_str_list(Seq())", "ok: ['x', 'y']"},
        {"p.as_str_list('ab')", "TypeError: Can't extract `str` to `Vec`"},
        {"p.as_str_list({'a'})", "TypeError: 'set' object is not an instance of 'Sequence'"},
        {"p.as_str_list(['a', 1])", "TypeError: 'int' object is not an instance of 'str'"},
        {"p.as_dict([])", "TypeError: 'list' object is not an instance of 'dict'"},
    });
}

TEST(CallFrame, ConversionFailureNamesTheParameter) {
    pyb::dict& g = scope();
    // The parameter name travels as a note on the exception, not in its message. Python unbinds e
    // when the handler ends, so the notes are copied to a global first.
    pyb::exec("try:\n    p.acquire_lock('l', 5)\nexcept TypeError as e:\n    notes = e.__notes__\n", g);
    EXPECT_EQ(pyb::repr(g["notes"]).cast<std::string>(), "[\"while processing 'owner_id'\"]");
}

TEST(CallFrame, FaultsAndCoreErrors) {
    check({
        {"p.queue_error()", "RuntimeError: job not found: j1"},
        {"p.fault()", "InternalFault: broken invariant"},
    });
    pyb::dict& g = scope();
    // The inner handler would store 'exception' if InternalFault derived from Exception. Only the
    // outer BaseException handler may see it, so code that catches Exception does not swallow a
    // fault.
    pyb::exec("try:\n    try:\n        p.fault()\n    except Exception:\n        caught = 'exception'\n"
              "except BaseException:\n    caught = 'base'\n",
              g);
    EXPECT_EQ(g["caught"].cast<std::string>(), "base");
}

TEST(CallFrame, AStopRequestACallbackRaisedIsTheCallsOutcome) {
    // Defined in the shared scope before the table runs, because its expressions look up
    // interrupt, fail and sys there.
    pyb::exec("import sys\n"
              "def interrupt(): raise KeyboardInterrupt('ctrl-c')\n"
              "def fail(): raise ValueError('broken handler')\n",
              scope());
    check({
        {"p.calls_back(lambda: None)", "ok: 'returned'"},
        {"p.calls_back(fail)", "ok: 'contained'"},
        {"p.calls_back(interrupt)", "KeyboardInterrupt: ctrl-c"},
        {"p.calls_back(lambda: sys.exit(3))", "SystemExit: 3"},
        // Over the call's own failure, which it keeps as its context.
        {"p.calls_back(interrupt, True)", "KeyboardInterrupt: ctrl-c"},
        // Kept by the innermost call, which raises it; the outer call's callback sees it as raised.
        {"p.calls_back(lambda: p.calls_back(interrupt))", "KeyboardInterrupt: ctrl-c"},
    });
    pyb::dict& g = scope();
    // Here interrupt raises and the call then fails with its own ValueError. The context is read
    // inside the handler, as e is gone afterwards.
    pyb::exec("try:\n    p.calls_back(interrupt, True)\nexcept KeyboardInterrupt as e:\n    context = e.__context__\n", g);
    // The repr carries both type and message, so it shows that the call's own failure was kept and
    // not just that some context exists.
    EXPECT_EQ(pyb::repr(g["context"]).cast<std::string>(), "ValueError('own failure')");
}
