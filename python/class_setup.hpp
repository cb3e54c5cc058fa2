#pragma once
// What every class of the module shares: the borrow flag each instance carries, the class creation
// (final, no instance __dict__, the right __module__, method blocks registered from several files)
// and the helpers that define methods, properties and constructors through the call frame.
//
// A bound type T holds a `BorrowFlag borrow;` member. Methods take a shared borrow for the whole
// call (also while the interpreter lock is released); setters take an exclusive one.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/model/bytes.hpp"
#include "python/call_frame.hpp"
#include "python/stop_request.hpp"

namespace kestro::py {

namespace pyb = pybind11;

// 0: free; n > 0: n shared borrows; -1: one exclusive borrow. Copies start free: a copied value
// lives in a different Python object.
class BorrowFlag {
public:
    BorrowFlag() = default;
    BorrowFlag(const BorrowFlag&) noexcept {}
    BorrowFlag& operator=(const BorrowFlag&) noexcept { return *this; }

    std::atomic<std::int64_t> value{0};
};

class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag);
    ~SharedBorrow();
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag);
    ~ExclusiveBorrow();
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& flag_;
};

enum class Borrow { Shared, Exclusive };

// Step and executor classes report the module's own name; the others report "builtins".
enum class ModuleName { Builtins, Kestro };

template <class T>
using PyClass = pyb::class_<T>;

// Method blocks of one class, collected at static initialisation from every file that adds some.
template <class T>
struct MethodBlocks {
    static std::vector<std::function<void(PyClass<T>&)>>& all() {
        static std::vector<std::function<void(PyClass<T>&)>> blocks;
        return blocks;
    }
};

template <class T>
struct MethodBlock {
    explicit MethodBlock(std::function<void(PyClass<T>&)> add) { MethodBlocks<T>::all().push_back(std::move(add)); }
};

// A byte string result.
pyb::bytes bytes_object(const Bytes& data);

// The Python object of a handler's result; `void` becomes None.
template <class Fn, class... Args>
pyb::object call_to_object(Fn& fn, Args&&... args) {
    using R = std::invoke_result_t<Fn&, Args...>;
    if constexpr (std::is_void_v<R>) {
        fn(std::forward<Args>(args)...);
        return pyb::none();
    } else if constexpr (std::is_base_of_v<pyb::handle, R>) {
        return fn(std::forward<Args>(args)...);
    } else {
        return pyb::cast(fn(std::forward<Args>(args)...));
    }
}

// Reports the class as "builtins.{name}", as a type created without a module name would.
void set_builtins_module(pyb::handle cls, const char* name);

// "__init__(self, a, b=1)\n--\n\n" from the text signature of the class docstring, so that
// introspection of the class shows the constructor's parameters.
std::string init_doc_from_class_doc(pyb::handle cls);

// Makes a new class a plain type: its only base is `object` and its metaclass is `type`. The binding
// layer's own common base would otherwise sit between the class and `object`; the class takes over
// the instance slots that base supplies (allocation, release, the instance size).
void base_on_object(PyHeapTypeObject* heap_type);

// Called once every method block and the constructor (if any) are in place. A class without a
// constructor then refuses instantiation the interpreter's way; the system still makes instances
// through the binding layer, which allocates them without the type's constructor slot.
void finish_class(pyb::handle cls);

// Keeps the class for the life of the process, as the binding layer's registry of classes expects.
void keep_class(pyb::handle cls);

// The native value of one of our instances; a refused conversion (an instance never initialised)
// raises the binding layer's cast error.
template <class T>
T& instance_value(PyObject* self) {
    return pyb::cast<T&>(pyb::handle(self));
}

// An argument that must be an instance of one of our classes (class name `class_name`); anything
// else is the frame's not-an-instance TypeError.
template <class T>
T& instance_argument(pyb::handle value, const char* class_name) {
    if (!pyb::isinstance<T>(value)) raise_not_instance(value, class_name);
    return pyb::cast<T&>(value);
}

// Adds a method-table entry to the class as a method descriptor.
void add_method(pyb::handle cls, PyMethodDef* entry);

// Creates the final class, sets its __module__ and runs every method block registered for it.
template <class T>
PyClass<T> make_class(pyb::module_& module, const char* name, const char* doc, ModuleName module_name) {
    PyClass<T> cls(module, name, pyb::is_final(), pyb::metaclass(reinterpret_cast<PyObject*>(&PyType_Type)),
                   pyb::custom_type_setup(&base_on_object), doc);
    keep_class(cls);
    if (module_name == ModuleName::Builtins) set_builtins_module(cls, name);
    for (auto& block : MethodBlocks<T>::all()) block(cls);
    return cls;
}

// Runs fn(T&, args...) under the borrow the method asks for.
template <class T, class Fn, class... Args>
pyb::object call_borrowed(T& self, Borrow borrow, Fn& fn, Args&&... args) {
    if (borrow == Borrow::Exclusive) {
        ExclusiveBorrow held(self.borrow);
        return call_to_object(fn, self, std::forward<Args>(args)...);
    }
    SharedBorrow held(self.borrow);
    return call_to_object(fn, self, std::forward<Args>(args)...);
}

// A method with parameters: fn(T& self, const Frame& frame) -> result. `doc` starts with the text
// signature, "name($self, a, b=1)\n--\n\n...". Arguments are bound before the instance is borrowed.
template <class T, class Fn>
void def_method(PyClass<T>& cls, const ParameterList& params, const char* doc, Fn fn, Borrow borrow = Borrow::Shared) {
    add_method(cls, fast_call_entry(params.function_name, doc,
                                    [params, fn = std::move(fn), borrow](PyObject* self, PyObject* const* args,
                                                                         std::size_t nargs,
                                                                         PyObject* kwnames) mutable -> pyb::object {
                                        Frame frame(params, args, nargs, kwnames);
                                        return call_borrowed(instance_value<T>(self), borrow, fn,
                                                             std::as_const(frame));
                                    }));
}

// A method without parameters: fn(T& self) -> result.
template <class T, class Fn>
void def_noargs(PyClass<T>& cls, const char* name, const char* doc, Fn fn, Borrow borrow = Borrow::Shared) {
    add_method(cls, no_args_entry(name, doc, [fn = std::move(fn), borrow](PyObject* self) mutable -> pyb::object {
                   return call_borrowed(instance_value<T>(self), borrow, fn);
               }));
}

// A module function with parameters: fn(const Frame& frame) -> result.
template <class Fn>
pyb::object def_function(pyb::module_& module, const ParameterList& params, const char* doc, Fn fn) {
    return module_function(
        module, fast_call_entry(params.function_name, doc,
                                [params, fn = std::move(fn)](PyObject*, PyObject* const* args, std::size_t nargs,
                                                             PyObject* kwnames) mutable -> pyb::object {
                                    Frame frame(params, args, nargs, kwnames);
                                    return call_to_object(fn, std::as_const(frame));
                                }));
}

// A module function without parameters: fn() -> result.
template <class Fn>
pyb::object def_function_noargs(pyb::module_& module, const char* name, const char* doc, Fn fn) {
    return module_function(module, no_args_entry(name, doc, [fn = std::move(fn)](PyObject*) mutable -> pyb::object {
                               return call_to_object(fn);
                           }));
}

// __repr__: fn(const T& self) -> std::string.
template <class T, class Fn>
void def_repr(PyClass<T>& cls, Fn fn) {
    // Through the same entry table as every method, so no generated signature text shows.
    auto entry = [fn = std::move(fn)](PyObject* self) mutable -> pyb::object {
        T& value = instance_value<T>(self);
        SharedBorrow held(value.borrow);
        return pyb::str(fn(std::as_const(value)));
    };
    add_method(cls, no_args_entry("__repr__", "__repr__($self, /)\n--\n\nReturn repr(self).", std::move(entry)));
}

// The constructor: fn(const Frame& frame) -> T. No instance exists yet, so nothing is borrowed. A stop
// request kept during the call is raised as it returns, as call_guard does for every other call.
template <class T, class Fn>
void def_constructor(PyClass<T>& cls, const ParameterList& params, Fn fn) {
    pyb::options options;
    options.disable_function_signatures();
    std::string doc = init_doc_from_class_doc(cls);
    cls.def(pyb::init([params, fn = std::move(fn)](pyb::args args, pyb::kwargs kwargs) {
                StopRequestScope requests;
                try {
                    Frame frame(params, args, kwargs);
                    auto out = fn(std::as_const(frame));
                    requests.raise_kept();
                    return out;
                } catch (pyb::error_already_set& e) {
                    requests.raise_kept_over(e);
                    throw;
                } catch (...) {
                    requests.raise_kept();
                    throw;
                }
            }),
            pyb::doc(doc.c_str()));
}

// Installs `getter` (and `setter`, or a null handle) as a property whose deletion fails with
// "property has no deleter".
void install_property(pyb::handle cls, const char* name, const char* doc, pyb::object getter, pyb::object setter);

// A read-only attribute: get(const T& self) -> value.
template <class T, class Get>
void def_readonly(PyClass<T>& cls, const char* name, const char* doc, Get get) {
    pyb::cpp_function getter(
        [get = std::move(get)](T& self) mutable -> pyb::object {
            SharedBorrow held(self.borrow);
            return call_to_object(get, std::as_const(self));
        },
        pyb::is_method(cls));
    install_property(cls, name, doc, getter, pyb::object());
}

// A read-write attribute: get(const T& self) -> value; set(T& self, pyb::handle value) converts
// and stores, under an exclusive borrow.
template <class T, class Get, class Set>
void def_readwrite(PyClass<T>& cls, const char* name, const char* doc, Get get, Set set) {
    pyb::cpp_function getter(
        [get = std::move(get)](T& self) mutable -> pyb::object {
            SharedBorrow held(self.borrow);
            return call_to_object(get, std::as_const(self));
        },
        pyb::is_method(cls));
    pyb::cpp_function setter(
        [set = std::move(set)](T& self, pyb::handle value) mutable {
            ExclusiveBorrow held(self.borrow);
            set(self, value);
        },
        pyb::is_method(cls));
    install_property(cls, name, doc, getter, setter);
}

}  // namespace kestro::py
