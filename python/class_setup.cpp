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

void base_on_object(PyHeapTypeObject* heap_type) {
    // Runs before the type is readied: the interpreter then derives __bases__ and __mro__ from
    // tp_base alone. The binding layer's instance layout stays (its size was set already); the
    // allocation and release it reaches through its base are installed on the class itself. No weak
    // reference list and no __dict__ are inherited from `object`.
    PyTypeObject* type = &heap_type->ht_type;
    PyTypeObject* binding_base = type->tp_base;
    type->tp_new = binding_base->tp_new;
    type->tp_dealloc = binding_base->tp_dealloc;
    type->tp_weaklistoffset = 0;
    Py_INCREF(&PyBaseObject_Type);
    type->tp_base = &PyBaseObject_Type;
    Py_DECREF(binding_base);  // still held by the binding layer's state
}

void finish_class(pyb::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // A constructor is an `__init__` function; without one the class holds only the binding layer's
    // refusing slot wrapper.
    PyObject* init = PyDict_GetItemString(type->tp_dict, "__init__");
    if (init != nullptr && !Py_IS_TYPE(init, &PyWrapperDescr_Type)) return;
    // Without this, `cls.__new__(cls)` would hand out an empty instance that every method refuses.
    if (PyDict_GetItemString(type->tp_dict, "__new__") != nullptr &&
        PyDict_DelItemString(type->tp_dict, "__new__") != 0)
        throw pyb::error_already_set();
    type->tp_new = nullptr;
    type->tp_flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Modified(type);
}

void keep_class(pyb::handle cls) {
    // With `type` as metaclass nothing would remove the class from the binding layer's registry if
    // the type object were ever freed, so it never is.
    cls.inc_ref();
}

void add_method(pyb::handle cls, PyMethodDef* entry) {
    auto descriptor = pyb::reinterpret_steal<pyb::object>(
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), entry));
    if (!descriptor) throw pyb::error_already_set();
    if (PyObject_SetAttrString(cls.ptr(), entry->ml_name, descriptor.ptr()) != 0) throw pyb::error_already_set();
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
