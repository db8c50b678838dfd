// crv_core's initialiser: the interpreter check, then the five registration functions in order.
#include <pybind11/pybind11.h>

#include <cerrno>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "runtime/parallel.h"
#include "bindings/entry_points.h"
#include "bindings/registration.h"
#include "bindings/version_check.h"
#include "core/binary_io.h"
#include "core/interrupt.h"

namespace py = pybind11;

namespace {
constexpr const char* kCompiledFor = "3.11";
PyModuleDef g_module_def;

// The exception a Python signal handler raised (KeyboardInterrupt for Ctrl-C), carried through
// a native loop back to Python.
class PythonInterrupt : public tarvic::core::Interrupted {
public:
    explicit PythonInterrupt(py::error_already_set error) : error_(std::move(error)) {}
    void restore() { error_.restore(); }

private:
    py::error_already_set error_;
};

void check_python_signals() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw PythonInterrupt(py::error_already_set());
}

PyObject* os_error_class(int error_number) {
    switch (error_number) {
        case ENOENT: return PyExc_FileNotFoundError;
        case EACCES:
        case EPERM: return PyExc_PermissionError;
        case EISDIR: return PyExc_IsADirectoryError;
        case ENOTDIR: return PyExc_NotADirectoryError;
        case EEXIST: return PyExc_FileExistsError;
        default: return PyExc_OSError;
    }
}

// The class a file error is raised as: the OSError subclass of its error number and
// RuntimeError both, so that `except FileNotFoundError` (or OSError) and `except RuntimeError`
// each catch it. One class per kind, made at import and reachable only as the type of the
// exceptions raised: it is no attribute of the module, and its qualified name says so
// ("crv_core.<file error>.FileNotFoundError"). A pickled one is rebuilt as the plain OSError
// subclass, with its message and errno, since pickle cannot find the class by name.
std::vector<std::pair<PyObject*, PyObject*>> g_file_error_classes;  // (OSError subclass, class)

void make_file_error_classes() {
    const py::handle type(reinterpret_cast<PyObject*>(&PyType_Type));
    for (PyObject* os_class : {PyExc_OSError, PyExc_FileNotFoundError, PyExc_PermissionError,
                               PyExc_IsADirectoryError, PyExc_NotADirectoryError,
                               PyExc_FileExistsError}) {
        const py::handle base(os_class);
        const std::string name = py::str(base.attr("__name__"));
        py::dict body;
        body["__module__"] = "crv_core";
        body["__qualname__"] = "<file error>." + name;
        body["__doc__"] = name + " raised by crv_core; also a RuntimeError.";
        py::cpp_function reduce([base](py::handle self) {
            py::dict state;
            state["errno"] = self.attr("errno");
            return py::make_tuple(base, self.attr("args"), state);
        });
        body["__reduce__"] =
            py::reinterpret_steal<py::object>(PyInstanceMethod_New(reduce.ptr()));
        py::object cls = type(name, py::make_tuple(base, py::handle(PyExc_RuntimeError)), body);
        g_file_error_classes.emplace_back(os_class, cls.release().ptr());  // lives as long as the process
    }
}

PyObject* file_error_class(int error_number) {
    PyObject* os_class = os_error_class(error_number);
    for (const auto& [base, cls] : g_file_error_classes)
        if (base == os_class) return cls;
    return os_class;
}

// File errors carry the engine's message as their text (errno set; strerror and filename left
// unset, as they would replace the text).
void translate_engine_errors(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (PythonInterrupt& interrupt) {
        interrupt.restore();
    } catch (const tarvic::core::FileError& file_error) {
        py::handle type(file_error_class(file_error.error_number()));
        py::object exception = type(file_error.what());
        exception.attr("errno") = file_error.error_number();
        PyErr_SetObject(type.ptr(), exception.ptr());
    }
}
}  // namespace

PyObject* crv_engine_init_crv_core() {
    const char* version = Py_GetVersion();
    if (!crv_bindings::interpreter_version_matches(version, kCompiledFor)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the "
                     "interpreter version is incompatible: %s.",
                     kCompiledFor, version);
        return nullptr;
    }
    PyObject* module_object = nullptr;
    try {
        py::detail::get_internals();
        py::module_ m = py::module_::create_extension_module("crv_core", nullptr, &g_module_def);
        module_object = m.ptr();  // the creation reference, handed to the interpreter
        m.doc() = "C++ Core Engine for Corvane";
        make_file_error_classes();
        py::register_exception_translator(&translate_engine_errors);
        tarvic::runtime::restart_pool_in_forked_children();
        tarvic::core::set_signal_check(&check_python_signals);
        register_core(m);
        register_losses(m);
        register_optimizers(m);
        register_layers(m);
        register_jit(m);
        return module_object;
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    Py_XDECREF(module_object);
    return nullptr;
}
