// corvane._native's thread count: the engine's threads for the process and for the calling
// thread (python/corvane/_threads.py gives them their Python form and checks).
#include <pybind11/pybind11.h>

#include "bindings/native_units.h"
#include "runtime/parallel.h"

namespace py = pybind11;

namespace {

void bind_threads(py::module_& m) {
    m.def("set_num_threads", &tarvic::runtime::set_threads, py::arg("n"),
          "Sets the process's engine thread count; 0 goes back to the default.");
    m.def("get_num_threads", &tarvic::runtime::max_threads,
          "The threads a parallel call of the calling thread may use now.");
    m.def("set_thread_limit", &tarvic::runtime::set_thread_limit, py::arg("n"),
          "Sets the calling thread's own limit (0: none); returns the previous one.");
}

}  // namespace

CRV_NATIVE_UNIT(threads, bind_threads);
