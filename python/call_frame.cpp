// Argument binding and conversion shared by every callable of the module.
#include "python/call_frame.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace kestro::py {

std::string ParameterList::display_name() const {
    if (class_name != nullptr) return fmt::format("{}.{}()", class_name, function_name);
    return fmt::format("{}()", function_name);
}

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw pyb::error_already_set();
}
void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }
void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
void raise_overflow_error(const std::string& message) { raise(PyExc_OverflowError, message); }
void raise_queue_error(const QueueError& error) { raise(PyExc_RuntimeError, error.message()); }

namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";
// A str is a sequence to Python, but never what a list or byte-string parameter means.
constexpr const char* kStrNotSequence = "Can't extract `str` to `Vec`";

std::string type_name(pyb::handle value) {
    PyObject* name = PyType_GetName(Py_TYPE(value.ptr()));
    if (name == nullptr) throw pyb::error_already_set();
    auto owned = pyb::reinterpret_steal<pyb::str>(name);
    return owned.cast<std::string>();
}

[[noreturn]] void not_instance(pyb::handle value, const char* expected) {
    if (value.is_none()) raise_type_error(fmt::format("'None' is not an instance of '{}'", expected));
    raise_type_error(fmt::format("'{}' object is not an instance of '{}'", type_name(value), expected));
}

void throw_if_python_error() {
    if (PyErr_Occurred() != nullptr) throw pyb::error_already_set();
}

// A signed integer of `Bits` width through the interpreter's index conversion; out of range gets
// the fixed overflow text.
template <class T>
T narrow_signed(pyb::handle value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && overflow == 0) throw_if_python_error();
    if (overflow != 0 || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
        raise_overflow_error(kOutOfRange);
    return static_cast<T>(v);
}

template <class T>
T narrow_unsigned(pyb::handle value) {
    auto index = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(value.ptr()));
    if (!index) throw pyb::error_already_set();
    int sign = PyObject_RichCompareBool(index.ptr(), pyb::int_(0).ptr(), Py_LT);
    if (sign < 0) throw pyb::error_already_set();
    if (sign == 1) raise_overflow_error(kOutOfRange);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw pyb::error_already_set();
        PyErr_Clear();
        raise_overflow_error(kOutOfRange);
    }
    if (v > std::numeric_limits<T>::max()) raise_overflow_error(kOutOfRange);
    return static_cast<T>(v);
}

bool is_sequence(pyb::handle value) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return true;
    static PyObject* abc_sequence = [] {
        auto abc = pyb::module_::import("collections.abc");
        return pyb::object(abc.attr("Sequence")).release().ptr();
    }();
    int r = PyObject_IsInstance(value.ptr(), abc_sequence);
    if (r < 0) throw pyb::error_already_set();
    return r == 1;
}

}  // namespace

std::string Convert<std::string>::from(pyb::handle value) {
    if (!PyUnicode_Check(value.ptr())) not_instance(value, "str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) throw pyb::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

bool Convert<bool>::from(pyb::handle value) {
    if (value.ptr() == Py_True) return true;
    if (value.ptr() == Py_False) return false;
    // numpy's booleans are not bool subclasses but are plainly meant as booleans.
    PyTypeObject* type = Py_TYPE(value.ptr());
    auto type_obj = pyb::handle(reinterpret_cast<PyObject*>(type));
    if (pyb::hasattr(type_obj, "__module__")) {
        pyb::object module = type_obj.attr("__module__");
        std::string name = type_name(value);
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

double Convert<double>::from(pyb::handle value) {
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0) throw_if_python_error();
    return v;
}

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
    if (PyUnicode_Check(p)) raise_type_error(kStrNotSequence);
    pyb::list keep_alive;
    Bytes out;
    for (pyb::handle item : sequence_items(value, keep_alive)) out.push_back(narrow_unsigned<std::uint8_t>(item));
    return out;
}

AnyObject Convert<AnyObject>::from(pyb::handle value) {
    return AnyObject{pyb::reinterpret_borrow<pyb::object>(value)};
}

Dict Convert<Dict>::from(pyb::handle value) {
    if (!PyDict_Check(value.ptr())) not_instance(value, "dict");
    return Dict{pyb::reinterpret_borrow<pyb::dict>(value)};
}

std::vector<pyb::handle> sequence_items(pyb::handle value, pyb::list& keep_alive) {
    if (PyUnicode_Check(value.ptr())) raise_type_error(kStrNotSequence);
    if (!is_sequence(value)) not_instance(value, "Sequence");
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
        keep_alive = pyb::reinterpret_steal<pyb::list>(PySequence_List(value.ptr()));
        if (!keep_alive) throw pyb::error_already_set();
    } else {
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

Frame::Frame(const ParameterList& params, const pyb::args& args, const pyb::kwargs& kwargs) : params_(params) {
    const std::size_t total = params.names.size();
    if (total > kMaxParameters) throw std::logic_error("parameter table larger than the call frame");
    const auto given = static_cast<std::size_t>(PyTuple_GET_SIZE(args.ptr()));
    for (std::size_t i = 0; i < std::min(given, total); ++i) slots_[i] = PyTuple_GET_ITEM(args.ptr(), i);
    if (given > total) {
        const char* verb = given == 1 ? "was" : "were";
        if (params.required == total)
            raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", params.display_name(),
                                         total, given, verb));
        raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                     params.display_name(), params.required, total, given, verb));
    }
    if (kwargs) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            Py_ssize_t size = 0;
            const char* name = PyUnicode_AsUTF8AndSize(key, &size);
            if (name == nullptr) throw pyb::error_already_set();
            std::string_view keyword(name, static_cast<std::size_t>(size));
            std::size_t index = 0;
            while (index < total && keyword != params.names[index]) ++index;
            if (index == total)
                raise_type_error(
                    fmt::format("{} got an unexpected keyword argument '{}'", params.display_name(), keyword));
            if (slots_[index] != nullptr)
                raise_type_error(fmt::format("{} got multiple values for argument '{}'", params.display_name(),
                                             params.names[index]));
            slots_[index] = value;
        }
    }
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < params.required; ++i)
        if (slots_[i] == nullptr) missing.push_back(params.names[i]);
    if (!missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            names += fmt::format("'{}'", missing[i]);
            if (i + 1 < missing.size()) {
                if (missing.size() > 2) names += ",";
                if (i + 2 == missing.size()) names += " and";
                names += " ";
            }
        }
        raise_type_error(fmt::format("{} missing {} required positional {}: {}", params.display_name(),
                                     missing.size(), missing.size() == 1 ? "argument" : "arguments", names));
    }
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

void install_panic_translator() {
    pyb::register_local_exception_translator([](std::exception_ptr fault) {
        if (!fault) return;
        try {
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

}  // namespace kestro::py
