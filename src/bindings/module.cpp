// Module entry point: the interpreter check, then the five registration functions in order.
#include <pybind11/pybind11.h>

#include "bindings/registration.h"
#include "bindings/version_check.h"

namespace py = pybind11;

namespace {
// The Python version this module was built for; it is compared with the running interpreter's
// version string before anything else happens at import.
constexpr const char* kCompiledFor = "3.11";
// Kept at namespace scope because create_extension_module keeps a pointer to this definition for
// as long as the module exists.
PyModuleDef g_module_def;
}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_crv_core() {
    const char* version = Py_GetVersion();
    // On a mismatch the import fails with ImportError before any binding state is created.
    if (!crv_bindings::interpreter_version_matches(version, kCompiledFor)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the "
                     "interpreter version is incompatible: %s.",
                     kCompiledFor, version);
        return nullptr;
    }
    PyObject* module_object = nullptr;
    try {
        // Sets up the binding layer's shared internals before the module and its classes are
        // created.
        py::detail::get_internals();
        py::module_ m = py::module_::create_extension_module("crv_core", nullptr, &g_module_def);
        module_object = m.ptr();  // the creation reference, handed to the interpreter
        m.doc() = "C++ Core Engine for Corvane";
        register_core(m);
        register_losses(m);
        register_optimizers(m);
        register_layers(m);
        register_jit(m);
        return module_object;
    } catch (py::error_already_set& e) {
        // The original Python error becomes the cause of the ImportError.
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    // Drops the creation reference if registration failed; it is still null if creation itself
    // failed.
    Py_XDECREF(module_object);
    return nullptr;
}
