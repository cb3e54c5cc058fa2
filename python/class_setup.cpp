// Borrow flags and the class set-up shared by every class of the module.
#include "python/class_setup.hpp"

namespace kestro::py {

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    std::int64_t seen = flag_.value.load();
    do {
        if (seen == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
    } while (!flag_.value.compare_exchange_weak(seen, seen + 1));
}

SharedBorrow::~SharedBorrow() { flag_.value.fetch_sub(1); }

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    std::int64_t expected = 0;
    if (!flag_.value.compare_exchange_strong(expected, -1)) raise(PyExc_RuntimeError, "Already borrowed");
}

ExclusiveBorrow::~ExclusiveBorrow() { flag_.value.store(0); }

pyb::bytes bytes_object(const Bytes& data) {
    return pyb::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

std::string init_doc_from_class_doc(pyb::handle cls) {
    // The interpreter strips the signature from the class's __doc__ and keeps it here.
    auto signature = pyb::getattr(cls, "__text_signature__", pyb::none());
    if (!PyUnicode_Check(signature.ptr())) return {};
    std::string text = signature.cast<std::string>();  // "(a, b=1)"
    if (text.size() < 2) return {};
    std::string params = text.substr(1, text.size() - 2);
    return "__init__(self" + (params.empty() ? std::string() : ", " + params) + ")\n--\n\n";
}

void set_builtins_module(pyb::handle cls, const char* name) {
    cls.attr("__module__") = pyb::str("builtins");
    // The type's own name is the one the interpreter's messages use; `name` is a literal that
    // outlives the type.
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_name = name;
}

void remove_weakref_support(pyb::handle cls) {
    // The binding layer's common base reserves a weak-reference slot for its own bookkeeping; our
    // classes use none of that, and their instances are not meant to be weakly referenced.
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_weaklistoffset = 0;
    PyType_Modified(type);
}

void install_property(pyb::handle cls, const char* name, const char* doc, pyb::object getter, pyb::object setter) {
    // Kept for the life of the process, like the classes that use it.
    static PyObject* no_deleter =
        pyb::cpp_function([](pyb::handle) { raise(PyExc_AttributeError, "property has no deleter"); })
            .release()
            .ptr();
    pyb::object property = pyb::module_::import("builtins").attr("property");
    if (setter) {
        cls.attr(name) = property(getter, setter, pyb::handle(no_deleter), pyb::str(doc));
    } else {
        cls.attr(name) = property(getter, pyb::none(), pyb::none(), pyb::str(doc));
    }
}

}  // namespace kestro::py
