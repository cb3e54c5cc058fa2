// Argument binding and conversion shared by every callable of the module.
#include "python/call_frame.hpp"
#include "python/stop_request.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace kestro::py {

// The name used at the head of argument errors, in Python's style: "C.f()" for a method, "f()" for
// a plain function.
std::string ParameterList::display_name() const {
    if (class_name != nullptr) return fmt::format("{}.{}()", class_name, function_name);
    return fmt::format("{}()", function_name);
}

// The error must be set before the throw: error_already_set takes the interpreter's current error
// into itself as it is constructed. call_guard later restores it for the interpreter.
void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw pyb::error_already_set();
}
void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }
void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
void raise_overflow_error(const std::string& message) { raise(PyExc_OverflowError, message); }
void raise_queue_error(const QueueError& error) { raise(PyExc_RuntimeError, error.message()); }

namespace {

// Shared by the signed and unsigned conversions, so a value too large, too small or negative reads
// the same for each narrowed type.
constexpr const char* kOutOfRange = "out of range integral type conversion attempted";
// A str is a sequence to Python, but never what a list or byte-string parameter means.
constexpr const char* kStrNotSequence = "Can't extract `str` to `Vec`";
constexpr const char* kStrNotBytes = "expected bytes, not str";

}  // namespace

// PyType_GetName gives a new reference, hence the steal. The name comes without its module:
// "bool_", not "numpy.bool_".
std::string type_name(pyb::handle value) {
    PyObject* name = PyType_GetName(Py_TYPE(value.ptr()));
    if (name == nullptr) throw pyb::error_already_set();
    auto owned = pyb::reinterpret_steal<pyb::str>(name);
    return owned.cast<std::string>();
}

void raise_not_instance(pyb::handle value, const char* expected) {
    if (value.is_none()) raise_type_error(fmt::format("'None' is not an instance of '{}'", expected));
    raise_type_error(fmt::format("'{}' object is not an instance of '{}'", type_name(value), expected));
}

namespace {

// Marked as not returning, so a converter can end in it without a return value.
[[noreturn]] void not_instance(pyb::handle value, const char* expected) { raise_not_instance(value, expected); }

// For C API calls whose error mark is also a possible result: -1 may be the number itself, and
// only the pending error tells the two apart.
void throw_if_python_error() {
    if (PyErr_Occurred() != nullptr) throw pyb::error_already_set();
}

// A signed integer of `Bits` width through the interpreter's index conversion; out of range gets
// the fixed overflow text.
template <class T>
T narrow_signed(pyb::handle value) {
    // Beyond long long the call returns -1 with `overflow` set and raises nothing, so that case
    // skips the error check and gets the fixed text below. For a 32-bit T, 2147483648 fits long
    // long without overflow and is refused by the comparison with max.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && overflow == 0) throw_if_python_error();
    if (overflow != 0 || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        raise_overflow_error(kOutOfRange);
    return static_cast<T>(v);
}

template <class T>
T narrow_unsigned(pyb::handle value) {
    // PyLong_AsUnsignedLongLong takes only real ints, so objects with `__index__` are turned into
    // one first. A float has none and fails here with a TypeError.
    auto index = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(value.ptr()));
    if (!index) throw pyb::error_already_set();
    // The comparison gives 1 for a negative number, 0 otherwise and -1 on an error of its own.
    int sign = PyObject_RichCompareBool(index.ptr(), pyb::int_(0).ptr(), Py_LT);
    if (sign < 0) throw pyb::error_already_set();
    if (sign == 1) raise_overflow_error(kOutOfRange);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    // The error mark equals 2^64-1, a valid 64-bit value, so a pending error must be there as
    // well. The interpreter's OverflowError is then swapped for the fixed text; other errors pass
    // through.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw pyb::error_already_set();
        PyErr_Clear();
        raise_overflow_error(kOutOfRange);
    }
    // Narrows to T's own range: for an 8-bit T, 255 passes and 256 is refused.
    if (v > std::numeric_limits<T>::max()) raise_overflow_error(kOutOfRange);
    return static_cast<T>(v);
}

// Lists and tuples are settled without the slower class check. Others must count as
// collections.abc.Sequence, so sets, dicts and generators are refused even though they can be
// iterated. A str does count, which is why callers turn it away first.
bool is_sequence(pyb::handle value) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return true;
    // Looked up once; the reference is released from its owner and kept for the process, so
    // nothing is dropped at exit after the interpreter has gone. If the import throws, the static
    // stays unset and the next call tries again.
    static PyObject* abc_sequence = [] {
        auto abc = pyb::module_::import("collections.abc");
        return pyb::object(abc.attr("Sequence")).release().ptr();
    }();
    int r = PyObject_IsInstance(value.ptr(), abc_sequence);
    if (r < 0) throw pyb::error_already_set();
    return r == 1;
}

}  // namespace

// The UTF-8 buffer belongs to the str object, so it is copied, with its length so that embedded
// NULs survive. A str with lone surrogates has no UTF-8 form and raises here.
std::string Convert<std::string>::from(pyb::handle value) {
    if (!PyUnicode_Check(value.ptr())) not_instance(value, "str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) throw pyb::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// Accepts the two singletons and numpy's scalar booleans. Ints are refused, so 1 does not pass for
// True.
bool Convert<bool>::from(pyb::handle value) {
    if (value.ptr() == Py_True) return true;
    if (value.ptr() == Py_False) return false;
    // numpy's booleans are not bool subclasses but are plainly meant as booleans.
    PyTypeObject* type = Py_TYPE(value.ptr());
    auto type_obj = pyb::handle(reinterpret_cast<PyObject*>(type));
    if (pyb::hasattr(type_obj, "__module__")) {
        pyb::object module = type_obj.attr("__module__");
        std::string name = type_name(value);
        // Goes by the type's module and name, which needs no numpy at build time or import.
        // `__module__` can be any object, so it is checked to be a str before the cast.
        if (PyUnicode_Check(module.ptr()) && module.cast<std::string>() == "numpy" &&
            (name == "bool_" || name == "bool")) {
            if (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr)
                raise_type_error(fmt::format("object of type '{}' does not define a '__bool__' conversion", name));
            int r = type->tp_as_number->nb_bool(value.ptr());
            if (r < 0) throw pyb::error_already_set();
            return r == 1;
        }
    }
    not_instance(value, "bool");
}

// Ints and objects with `__float__` pass too, as PyFloat_AsDouble converts them.
double Convert<double>::from(pyb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0) throw_if_python_error();
    return v;
}

// Out of range keeps the interpreter's own OverflowError text here, unlike the conversions that go
// through the narrowing helpers.
std::int64_t Convert<std::int64_t>::from(pyb::handle value) {
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1) throw_if_python_error();
    return static_cast<std::int64_t>(v);
}

std::int32_t Convert<std::int32_t>::from(pyb::handle value) {
    return narrow_signed<std::int32_t>(value);
}
std::uint32_t Convert<std::uint32_t>::from(pyb::handle value) {
    return narrow_unsigned<std::uint32_t>(value);
}
std::uint64_t Convert<std::uint64_t>::from(pyb::handle value) {
    return narrow_unsigned<std::uint64_t>(value);
}
std::uint16_t Convert<std::uint16_t>::from(pyb::handle value) {
    return narrow_unsigned<std::uint16_t>(value);
}

// bytes and bytearray are copied in one go. Any other sequence is read item by item as integers
// from 0 to 255, so [1, 256] fails on its second item.
Bytes Convert<Bytes>::from(pyb::handle value) {
    PyObject* p = value.ptr();
    if (PyBytes_Check(p)) {
        auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(p));
        return Bytes(data, data + PyBytes_GET_SIZE(p));
    }
    if (PyByteArray_Check(p)) {
        auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(p));
        return Bytes(data, data + PyByteArray_GET_SIZE(p));
    }
    // Refused before sequence_items, which would turn a str away too but with the text meant for
    // lists.
    if (PyUnicode_Check(p)) raise_type_error(kStrNotBytes);
    // Owns the items while the loop runs over borrowed handles, and so must outlive it.
    pyb::list keep_alive;
    Bytes out;
    for (pyb::handle item : sequence_items(value, keep_alive)) out.push_back(narrow_unsigned<std::uint8_t>(item));
    return out;
}

AnyObject Convert<AnyObject>::from(pyb::handle value) {
    return AnyObject{pyb::reinterpret_borrow<pyb::object>(value)};
}

// Shares the caller's dict rather than copying it, so changes on either side show on the other.
// Dict subclasses pass.
Dict Convert<Dict>::from(pyb::handle value) {
    if (!PyDict_Check(value.ptr())) not_instance(value, "dict");
    return Dict{pyb::reinterpret_borrow<pyb::dict>(value)};
}

// The handles returned are borrowed from `keep_alive`, which the caller must keep for as long as
// it uses them. Pass it in empty: for a sequence other than a list or tuple, items are appended to
// it, and whatever it held would be returned as well.
std::vector<pyb::handle> sequence_items(pyb::handle value, pyb::list& keep_alive) {
    if (PyUnicode_Check(value.ptr())) raise_type_error(kStrNotSequence);
    if (!is_sequence(value)) not_instance(value, "Sequence");
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        // A copy, not the caller's own list: converting an item can run Python code such as
        // `__index__`, which might change that list under the loop.
        keep_alive = pyb::reinterpret_steal<pyb::list>(PySequence_List(value.ptr()));
        if (!keep_alive) throw pyb::error_already_set();
    } else {
        // Size and items come from the object's own methods, which may raise. One that shrinks
        // meanwhile fails with its own IndexError instead of giving a short result.
        Py_ssize_t n = PySequence_Size(value.ptr());
        if (n < 0) throw pyb::error_already_set();
        for (Py_ssize_t i = 0; i < n; ++i) {
            auto item = pyb::reinterpret_steal<pyb::object>(PySequence_GetItem(value.ptr(), i));
            if (!item) throw pyb::error_already_set();
            keep_alive.append(item);
        }
    }
    std::vector<pyb::handle> items;
    items.reserve(keep_alive.size());
    for (pyb::handle item : keep_alive) items.push_back(item);
    return items;
}

// Positional arguments are bound first so that bind_keyword finds their slots taken and can refuse
// a parameter given twice. The check for missing ones has to come after both.
Frame::Frame(const ParameterList& params, const pyb::args& args, const pyb::kwargs& kwargs) : params_(params) {
    bind_positional(reinterpret_cast<PyTupleObject*>(args.ptr())->ob_item,
                    static_cast<std::size_t>(PyTuple_GET_SIZE(args.ptr())));
    if (kwargs) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) bind_keyword(key, value);
    }
    check_required();
}

// The vectorcall layout: keyword values follow the positional ones in the same array, and
// `kwnames` holds only their names. For f(1, b=2), nargs is 1, kwnames is ("b",) and args[1] is 2.
// Without keywords `kwnames` may be null.
Frame::Frame(const ParameterList& params, PyObject* const* args, std::size_t nargs, PyObject* kwnames)
    : params_(params) {
    bind_positional(args, nargs);
    if (kwnames != nullptr) {
        const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
        for (std::size_t i = 0; i < count; ++i) bind_keyword(PyTuple_GET_ITEM(kwnames, i), args[nargs + i]);
    }
    check_required();
}

void Frame::bind_positional(PyObject* const* args, std::size_t given) {
    const std::size_t total = params_.names.size();
    // Must come before the first write, since the slots number kMaxParameters. It is a mistake in
    // the module's own tables, not the caller's, hence no TypeError.
    if (total > kMaxParameters) throw std::logic_error("parameter table larger than the call frame");
    // Stops at the table's length even when too many arguments came; the surplus is only counted
    // for the error below.
    for (std::size_t i = 0; i < std::min(given, total); ++i) slots_[i] = args[i];
    if (given > total) {
        const char* verb = given == 1 ? "was" : "were";
        // With two parameters, both required, three arguments give "f() takes 2 positional
        // arguments but 3 were given"; with one required it reads "takes from 1 to 2".
        if (params_.required == total)
            raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", params_.display_name(),
                                         total, given, verb));
        raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                     params_.display_name(), params_.required, total, given, verb));
    }
}

// Looks the keyword up by its text in the parameter table, one name after another. An index equal
// to `total` means it was not found.
void Frame::bind_keyword(PyObject* name, PyObject* value) {
    const std::size_t total = params_.names.size();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) throw pyb::error_already_set();
    std::string_view keyword(text, static_cast<std::size_t>(size));
    std::size_t index = 0;
    while (index < total && keyword != params_.names[index]) ++index;
    if (index == total)
        raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", params_.display_name(), keyword));
    // The slot is taken by a positional argument or an earlier keyword, as in f(1, a=2) where `a`
    // comes first.
    if (slots_[index] != nullptr)
        raise_type_error(
            fmt::format("{} got multiple values for argument '{}'", params_.display_name(), params_.names[index]));
    slots_[index] = value;
}

// Required parameters are the first `required` of the table, so only those slots are looked at. An
// optional one left out keeps its null slot.
void Frame::check_required() const {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < params_.required; ++i)
        if (slots_[i] == nullptr) missing.push_back(params_.names[i]);
    if (missing.empty()) return;
    std::string names;
    // Joins the names as Python does: 'a' and 'b' for two, but 'a', 'b', and 'c' for three, where
    // the comma also stands before "and".
    for (std::size_t i = 0; i < missing.size(); ++i) {
        names += fmt::format("'{}'", missing[i]);
        if (i + 1 < missing.size()) {
            if (missing.size() > 2) names += ",";
            if (i + 2 == missing.size()) names += " and";
            names += " ";
        }
    }
    raise_type_error(fmt::format("{} missing {} required positional {}: {}", params_.display_name(), missing.size(),
                                 missing.size() == 1 ? "argument" : "arguments", names));
}

// Names the callable and the argument, which the general conversion to Bytes cannot, as it sees
// only the value.
void Frame::raise_str_for_bytes(std::size_t index) const {
    raise_type_error(fmt::format("{} argument '{}' must be bytes, not str", params_.display_name(), params_.names[index]));
}

void Frame::note_parameter(pyb::error_already_set& e, std::size_t index) const {
    add_parameter_note(e, params_.names[index]);
}

void add_parameter_note(pyb::error_already_set& e, const char* name) {
    // Best effort: older interpreters have no add_note, and a failure here must not replace the
    // conversion's own exception.
    PyObject* result = PyObject_CallMethod(e.value().ptr(), "add_note", "s",
                                           fmt::format("while processing '{}'", name).c_str());
    if (result == nullptr) PyErr_Clear();
    Py_XDECREF(result);
}

// Made at first use and kept for the process; the handle returned is borrowed. Should creating it
// fail, the static stays unset and the next call tries again.
pyb::handle panic_exception_type() {
    static PyObject* type = [] {
        PyObject* t = PyErr_NewExceptionWithDoc(
            "kestro._kestro.InternalFault",
            "An internal fault of the native module. It derives from BaseException so that handlers for\n"
            "Exception in application code do not swallow it.",
            PyExc_BaseException, nullptr);
        if (t == nullptr) throw pyb::error_already_set();
        return t;
    }();
    return type;
}

// Registered for this module only, so other pybind11 modules in the process keep their own
// translation. Standard exceptions that pybind11 would map itself, such as std::out_of_range to
// IndexError, become internal faults here.
void install_panic_translator() {
    pyb::register_local_exception_translator([](std::exception_ptr fault) {
        if (!fault) return;
        try {
            // The order of the handlers matters: the three types rethrown below derive from
            // std::exception and would otherwise be taken for internal faults. Throwing again
            // passes them to the next translator.
            std::rethrow_exception(fault);
        } catch (const pyb::builtin_exception&) {
            throw;  // the binding layer's own Python errors
        } catch (const pyb::error_already_set&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;  // MemoryError
        } catch (const std::exception& e) {
            const char* text = e.what();
            PyErr_SetString(panic_exception_type().ptr(),
                            text != nullptr && *text != '\0' ? text : "internal fault in the native module");
        } catch (...) {
            PyErr_SetString(panic_exception_type().ptr(), "internal fault in the native module");
        }
    });
}

namespace {

// Sets the Python error for the exception being handled: the module's own translator first (internal
// faults become the panic exception), then the binding layer's (its own error types, MemoryError).
void set_error_from_current_exception() {
    // Works on the exception being handled, so it may be called only from inside a catch block.
    // Each call returns true once a translator has set the error.
    if (pyb::detail::apply_exception_translators(pyb::detail::get_local_internals().registered_exception_translators))
        return;
    if (pyb::detail::apply_exception_translators(pyb::detail::get_internals().registered_exception_translators))
        return;
    PyErr_SetString(PyExc_SystemError, "exception escaped every exception translator");
}

// A stop request that a callback of ours raised during the call (a log handler's KeyboardInterrupt) is
// its outcome, in place of its value or over its own error.
template <class Call>
PyObject* call_guard(Call&& call) noexcept {
    // No C++ exception may cross the interpreter's C frames. The inner try turns a failure of the
    // call into a Python error; whatever its handlers throw in turn lands in the outer one. All
    // error paths end in the null return, which tells the interpreter that an error is set.
    try {
        StopRequestScope requests;
        try {
            {
                // Conversions done by the binding layer inside a handler may need temporaries kept alive.
                pyb::detail::loader_life_support temporaries;
                pyb::object out = call();
                // Hands the reference over to the interpreter. If a request is kept, `out` is
                // dropped at the end of this block instead, and raise_kept runs after the
                // temporaries are gone.
                if (!requests.holds_kept()) return out.release().ptr();
            }
            requests.raise_kept();
        } catch (pyb::error_already_set& e) {
            requests.raise_kept_over(e);
            e.restore();
        } catch (...) {
            set_error_from_current_exception();
            if (requests.holds_kept()) {
                // Default construction takes the error just set out of the interpreter, so that
                // raise_kept_over has it as an object.
                pyb::error_already_set failure;
                requests.raise_kept_over(failure);
            }
        }
    } catch (pyb::error_already_set& kept) {
        kept.restore();
    } catch (...) {
        std::fputs("uncaught panic at ffi boundary\n", stderr);
        // Only an exception that is not a Python error gets here, and there is nothing left to
        // turn it into.
        std::abort();
    }
    return nullptr;
}

// Each entry function finds its handler by its index in this table.
constexpr std::size_t kEntryCapacity = 512;

// One of the two is filled, according to which entry function made it, and only the matching C
// function is ever put in the method table.
struct EntryHandler {
    FastCallHandler fast;
    NoArgsHandler no_args;
};

// Slots below g_handlers_used are set and never freed or reused, so a method entry can rely on its
// index for as long as the process runs.
std::array<EntryHandler*, kEntryCapacity> g_handlers{};
std::size_t g_handlers_used = 0;

using FastCallFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A PyMethodDef holds a bare C function pointer with no room for data. Each instantiation has an
// address of its own, so the index is built into the function: the one for I = 3 calls
// g_handlers[3].
template <std::size_t I>
PyObject* fast_call_function(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_guard([&] { return g_handlers[I]->fast(self, args, static_cast<std::size_t>(nargs), kwnames); });
}

// The second argument is the unused one the interpreter passes under METH_NOARGS.
template <std::size_t I>
PyObject* no_args_function(PyObject* self, PyObject*) {
    return call_guard([&] { return g_handlers[I]->no_args(self); });
}

// Expands to one function address per index, so that an index known only at run time can pick an
// instantiation.
template <std::size_t... I>
constexpr std::array<FastCallFunction, kEntryCapacity> fast_call_functions(std::index_sequence<I...>) {
    return {&fast_call_function<I>...};
}

template <std::size_t... I>
constexpr std::array<PyCFunction, kEntryCapacity> no_args_functions(std::index_sequence<I...>) {
    return {&no_args_function<I>...};
}

// Both tables span the full capacity but share one numbering: an index claimed for a no-argument
// function leaves its fast-call twin unused. The capacity therefore bounds both kinds together.
constexpr auto kFastCallFunctions = fast_call_functions(std::make_index_sequence<kEntryCapacity>());
constexpr auto kNoArgsFunctions = no_args_functions(std::make_index_sequence<kEntryCapacity>());

// Claims the next free index. The count moves on only after the handler is stored, so a failed
// allocation leaves the index free. Nothing here locks; callers must not claim from two threads at
// once.
std::size_t claim_entry(EntryHandler handler) {
    if (g_handlers_used == kEntryCapacity) throw std::logic_error("more callables than the entry table holds");
    g_handlers[g_handlers_used] = new EntryHandler(std::move(handler));  // lives for the process
    return g_handlers_used++;
}

// The interpreter keeps the pointers in a PyMethodDef without copying the text, so name and doc
// are duplicated and the caller's strings may go. An empty doc becomes null, which Python shows as
// None.
PyMethodDef* method_entry(const char* name, const char* doc, PyCFunction function, int flags) {
    // Like the type objects that hold it, the entry lives for the process.
    return new PyMethodDef{strdup(name), function, flags, doc != nullptr && *doc != '\0' ? strdup(doc) : nullptr};
}

}  // namespace

PyMethodDef* fast_call_entry(const char* name, const char* doc, FastCallHandler handler) {
    std::size_t index = claim_entry(EntryHandler{std::move(handler), {}});
    // The interpreter calls the entry with the fast-call signature that the flags announce.
    auto function = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kFastCallFunctions[index]));
    return method_entry(name, doc, function, METH_FASTCALL | METH_KEYWORDS);
}

PyMethodDef* no_args_entry(const char* name, const char* doc, NoArgsHandler handler) {
    std::size_t index = claim_entry(EntryHandler{{}, std::move(handler)});
    return method_entry(name, doc, kNoArgsFunctions[index], METH_NOARGS);
}

// The module is bound as `self`, so it is what the handler gets as its first argument, and its
// name becomes the function's `__module__`. The function keeps a pointer to `entry`, which must
// outlive it; those from the two entry functions above do.
pyb::object module_function(pyb::module_& module, PyMethodDef* entry) {
    pyb::object module_name = module.attr("__name__");
    auto function = pyb::reinterpret_steal<pyb::object>(PyCFunction_NewEx(entry, module.ptr(), module_name.ptr()));
    if (!function) throw pyb::error_already_set();
    return function;
}

}  // namespace kestro::py
