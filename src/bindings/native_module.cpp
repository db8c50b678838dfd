// corvane._native's initialiser and the list of its units (bindings/native_units.h).
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bindings/entry_points.h"
#include "bindings/native_units.h"

namespace py = pybind11;

namespace crv_bindings {

namespace {
std::vector<std::pair<std::string, UnitBinder>>& units() {
    static std::vector<std::pair<std::string, UnitBinder>> all;
    return all;
}
}  // namespace

PyModuleDef g_native_def;

NativeUnit::NativeUnit(const char* name, UnitBinder bind) { units().emplace_back(name, bind); }

void bind_native_units(py::module_& m) {
    auto sorted = units();
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [name, bind] : sorted) bind(m);
}

}  // namespace crv_bindings

PyObject* crv_engine_init_native() {
    PyObject* module_object = nullptr;
    try {
        // The package's classes derive from crv_core's (Layer, Loss, Optimizer), and crv_core's
        // import checks the interpreter and loads the kernels.
        py::module_::import("crv_core");
        py::module_ m =
            py::module_::create_extension_module("corvane._native", nullptr, &crv_bindings::g_native_def);
        module_object = m.ptr();  // the creation reference, handed to the interpreter
        m.doc() = "corvane's native layers, losses, optimizers and engine services, built on "
                  "crv_core's engine.";
        crv_bindings::bind_native_units(m);
        return module_object;
    } catch (py::error_already_set& e) {
        py::raise_from(e, PyExc_ImportError, "corvane._native: initialization failed");
    } catch (const std::exception& e) {
        py::set_error(PyExc_ImportError, e.what());
    }
    Py_XDECREF(module_object);
    return nullptr;
}
