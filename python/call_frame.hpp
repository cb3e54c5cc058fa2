#pragma once
// The call frame every Python-visible callable goes through: binding of positional and keyword
// arguments against a constant parameter table (with fixed TypeError texts), conversion of each
// bound argument to its native type, and the few ways a handler reports failure.
//
// A handler builds one `Frame` from its `py::args`/`py::kwargs` and then converts the parameters in
// declaration order with `get`/`opt`; the first failing conversion ends the call.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/model/bytes.hpp"
#include "core/model/queue_error.hpp"

namespace kestro::py {

namespace pyb = pybind11;

// One constant per callable. Every parameter may be given by position or by keyword; the first
// `required` ones must be given, the rest have defaults.
struct ParameterList {
    const char* class_name;     // nullptr for module functions
    const char* function_name;  // "__new__" for constructors
    std::vector<const char*> names;
    std::size_t required;

    // "PyQueue.get_job()" or "derive_step_key()": the name every binding message uses.
    std::string display_name() const;
};

// The name of `value`'s type, as type(value).__name__ gives it.
std::string type_name(pyb::handle value);

// Raising from a handler: the Python exception is set and carried out as error_already_set, so the
// binding layer restores it unchanged.
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_overflow_error(const std::string& message);
// TypeError "'{type}' object is not an instance of '{expected}'" ("'None' is not ..." for None).
[[noreturn]] void raise_not_instance(pyb::handle value, const char* expected);
// A core failure: RuntimeError carrying the error's own message text.
[[noreturn]] void raise_queue_error(const QueueError& error);

// Unwraps a core result or raises its error as RuntimeError.
template <class T>
T unwrap(Result<T>&& result) {
    if (!result) raise_queue_error(result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A Python value that is passed through untouched (dicts, callables), after a type check where the
// parameter asks for one.
struct AnyObject {
    pyb::object value;
};
struct Dict {
    pyb::dict value;
};

// Native types a parameter may convert to. `std::vector<T>` is a list of any of the others.
template <class T>
struct Convert;

#define KESTRO_DECLARE_CONVERT(T) \
    template <>                   \
    struct Convert<T> {           \
        static T from(pyb::handle value); \
    }
KESTRO_DECLARE_CONVERT(std::string);
KESTRO_DECLARE_CONVERT(bool);
KESTRO_DECLARE_CONVERT(double);
KESTRO_DECLARE_CONVERT(std::int64_t);
KESTRO_DECLARE_CONVERT(std::int32_t);
KESTRO_DECLARE_CONVERT(std::uint32_t);
KESTRO_DECLARE_CONVERT(std::uint64_t);
KESTRO_DECLARE_CONVERT(std::uint16_t);
KESTRO_DECLARE_CONVERT(Bytes);
KESTRO_DECLARE_CONVERT(AnyObject);
KESTRO_DECLARE_CONVERT(Dict);
#undef KESTRO_DECLARE_CONVERT

// The items of a sequence argument, refusing `str` and non-sequences.
std::vector<pyb::handle> sequence_items(pyb::handle value, pyb::list& keep_alive);

template <class T>
struct Convert<std::vector<T>> {
    static std::vector<T> from(pyb::handle value) {
        pyb::list keep_alive;
        std::vector<pyb::handle> items = sequence_items(value, keep_alive);
        std::vector<T> out;
        out.reserve(items.size());
        for (pyb::handle item : items) out.push_back(Convert<T>::from(item));
        return out;
    }
};

// Adds "while processing '{name}'" to a conversion failure, where the interpreter supports notes.
void add_parameter_note(pyb::error_already_set& e, const char* name);

// Converts one value outside a frame (attribute setters), naming `name` on failure.
template <class T>
T convert_named(pyb::handle value, const char* name) {
    try {
        return Convert<T>::from(value);
    } catch (pyb::error_already_set& e) {
        add_parameter_note(e, name);
        throw;
    }
}

// A list item that may be None (lists of optional values).
template <class T>
struct Convert<std::optional<T>> {
    static std::optional<T> from(pyb::handle value) {
        if (value.is_none()) return std::nullopt;
        return Convert<T>::from(value);
    }
};

class Frame {
public:
    static constexpr std::size_t kMaxParameters = 40;

    // Binds the arguments; raises the binding TypeErrors. The slots borrow from `args`/`kwargs`,
    // which must outlive the frame.
    Frame(const ParameterList& params, const pyb::args& args, const pyb::kwargs& kwargs);
    // The same from the fast-call convention: `nargs` positional values, then one value per name
    // in `kwnames` (a tuple, or null).
    Frame(const ParameterList& params, PyObject* const* args, std::size_t nargs, PyObject* kwnames);

    // The bound object, or a null handle for an empty slot.
    pyb::handle slot(std::size_t index) const { return slots_[index]; }
    // True when the slot holds a value other than None.
    bool present(std::size_t index) const { return slots_[index] != nullptr && slots_[index] != Py_None; }

    // A required parameter (binding guarantees its slot is filled).
    template <class T>
    T get(std::size_t index) const {
        return convert<T>(index);
    }
    // A parameter whose default is a value: an empty slot takes it, None is refused by the conversion.
    template <class T>
    T get(std::size_t index, T fallback) const {
        if (slots_[index] == nullptr) return fallback;
        return convert<T>(index);
    }
    // A parameter whose default is None: an empty slot and an explicit None both mean absent.
    template <class T>
    std::optional<T> opt(std::size_t index) const {
        if (!present(index)) return std::nullopt;
        return convert<T>(index);
    }

private:
    void bind_positional(PyObject* const* args, std::size_t given);
    void bind_keyword(PyObject* name, PyObject* value);
    void check_required() const;

    template <class T>
    T convert(std::size_t index) const {
        try {
            if constexpr (std::is_same_v<T, Bytes>) {
                if (PyUnicode_Check(slots_[index])) raise_str_for_bytes(index);
            }
            return Convert<T>::from(slots_[index]);
        } catch (pyb::error_already_set& e) {
            note_parameter(e, index);
            throw;
        }
    }
    void note_parameter(pyb::error_already_set& e, std::size_t index) const;
    // Text where bytes are taken is the likeliest slip of a caller, so the refusal names the argument.
    [[noreturn]] void raise_str_for_bytes(std::size_t index) const;

    const ParameterList& params_;
    std::array<PyObject*, kMaxParameters> slots_{};
};

// Entry functions. Every method and module function is a real CPython callable (a method
// descriptor, or a built-in function of the module) whose C entry runs its handler through one
// guard: a Python error set by the handler propagates, any other fault becomes the panic exception.
// The entries are a fixed table of C functions, one per callable, each finding its handler by its
// index; the table is filled at import and never changes afterwards.
using FastCallHandler =
    std::function<pyb::object(PyObject* self, PyObject* const* args, std::size_t nargs, PyObject* kwnames)>;
using NoArgsHandler = std::function<pyb::object(PyObject* self)>;

// Method-table entries (METH_FASTCALL | METH_KEYWORDS, or METH_NOARGS) that live for the process.
// `name` and `doc` are copied; `doc` starts with the callable's text signature.
PyMethodDef* fast_call_entry(const char* name, const char* doc, FastCallHandler handler);
PyMethodDef* no_args_entry(const char* name, const char* doc, NoArgsHandler handler);

// A module function of `module` for `entry`: `__self__` is the module, `__module__` its name.
pyb::object module_function(pyb::module_& module, PyMethodDef* entry);

// Installs the translation of internal faults (C++ exceptions that are not Python errors) into the
// module's panic exception, which derives from BaseException. Called once from the module's
// execution step.
void install_panic_translator();
// The panic exception class, created on first use.
pyb::handle panic_exception_type();

}  // namespace kestro::py
