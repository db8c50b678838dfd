// corvane._native.kernels(): which compiled kernels the engine runs.
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "bindings/native_units.h"
#include "runtime/kernel_loader.h"

namespace py = pybind11;

namespace {

void bind_engine_report(py::module_& m) {
    m.def("kernels", [] {
        const tarvic::runtime::KernelChoice choice = tarvic::runtime::kernel_choice();
        py::typing::Dict<py::str, py::object> info;
        info["instruction_set"] = choice.instruction_set;
        info["requested"] = choice.requested.empty() ? py::object(py::none())
                                                     : py::object(py::str(choice.requested));
        info["best"] = choice.best;
        info["products"] = choice.products;
        info["path"] = choice.path;
        return info;
    }, R"doc(
The compiled kernels in use: a dict with the instruction set loaded ("x86-64",
"avx2" or "avx512"), the one CRV_ISA requested (None when unset; a set this CPU
lacks falls back to its best), the best set this CPU runs, the library computing
products, and the kernel object's file.
)doc");
}

}  // namespace

CRV_NATIVE_UNIT(engine_report, bind_engine_report);
