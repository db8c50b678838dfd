// JITGraph.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/registration.h"
#include "core/jit_graph.h"

namespace py = pybind11;
using namespace tarvic::core;

void register_jit(py::module_& m) {
    using release_gil = py::call_guard<py::gil_scoped_release>;
    py::class_<JITGraph, std::shared_ptr<JITGraph>>(m, "JITGraph", R"doc(
Just-In-Time compiled training loop executor.

Traces a computational graph during the first batch and executes
a highly optimized, zero-allocation native C++ replay loop for all subsequent batches.
)doc")
        .def(py::init<std::shared_ptr<Layer>, std::shared_ptr<Optimizer>, std::shared_ptr<Loss>,
                      std::shared_ptr<Regularizer>>(),
             py::arg("model"), py::arg("optimizer"), py::arg("loss_fn"),
             py::arg("regularizer") = py::none(),
             // The graph calls the model's forward when it traces; for a Python subclass of
             // Module that forward lives on the Python object, which must therefore live as
             // long as the graph (JITGraph(Net(), ...) would otherwise lose it at once).
             py::keep_alive<1, 2>())
        .def("trace_batch", &JITGraph::trace_batch, py::arg("dataloader"), R"doc(
Trace the computational graph for the first batch.
)doc")
        .def("fast_loop", &JITGraph::fast_loop, py::arg("dataloader"), release_gil(), R"doc(
Replay the traced graph natively across remaining batches.
)doc")
        .def("evaluate", &JITGraph::evaluate, py::arg("dataloader"), release_gil(), R"doc(
Run an evaluation pass without updating parameters.
)doc")
        .def("fast_fit", &JITGraph::fast_fit, py::arg("dataloader"),
             py::arg("val_dataloader") = py::none(), py::arg("epochs"), py::arg("tol") = 0.0001f,
             py::arg("n_iter_no_change") = 10, py::arg("verbose") = true, release_gil(), R"doc(
Execute the full multi-epoch JIT training loop.
)doc")
        .def("save_checkpoint", &JITGraph::save_checkpoint, py::arg("base_filepath"), R"doc(
Native serialization for weights and optimizer moments.
)doc")
        .def("load_checkpoint", &JITGraph::load_checkpoint, py::arg("base_filepath"), R"doc(
Native deserialization for weights and optimizer moments.
)doc")
        .def("set_scheduler", &JITGraph::set_scheduler, py::arg("scheduler"), R"doc(
Attach a learning rate scheduler to the training loop.
)doc");
}
