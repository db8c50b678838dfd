// JITGraph.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings/built.h"
#include "bindings/python_refs.h"
#include "bindings/registration.h"
#include "core/jit_graph.h"

namespace py = pybind11;
using crv_bindings::Built;
using crv_bindings::Held;
using crv_bindings::built;
using crv_bindings::method;
using tarvic::core::DataLoader;
using namespace tarvic::core;

// held_model reports the model's anchored Python object to the cycle collector, so a model that
// holds its own JITGraph can still be collected. A model that was not anchored reports null, which
// is skipped.
void register_jit(py::module_& m) {
    auto held_model = [](JITGraph& graph, auto&& visit) {
        visit(crv_bindings::anchored_object(graph.model()));
    };
    py::class_<JITGraph, std::shared_ptr<JITGraph>>(
        m, "JITGraph", crv_bindings::traverse_held<JITGraph>(held_model), R"doc(
Just-In-Time compiled training loop executor.

Traces a computational graph during the first batch and executes
a highly optimized, zero-allocation native C++ replay loop for all subsequent batches.
)doc")
        .def(py::init([](Built<Layer> model, Held<Optimizer> optimizer, Held<Loss> loss_fn,
                         Held<Regularizer> regularizer) {
                 // The graph calls the model's forward when it traces; for a Python subclass of
                 // Module that forward lives on the Python object, which the graph keeps.
                 return std::make_shared<JITGraph>(crv_bindings::anchored(model),
                                                   std::move(optimizer.object),
                                                   std::move(loss_fn.object),
                                                   std::move(regularizer.object));
             }),
             py::arg("model"), py::arg("optimizer"), py::arg("loss_fn"),
             py::arg("regularizer") = py::none())
        .def(
            "trace_batch",
            [](Built<JITGraph> self, Built<DataLoader> loader) {
                // Tracing keeps the interpreter lock, since it calls the model's forward, which
                // may be a Python method.
                return built(self).trace_batch(built(loader));
            },
            py::arg("dataloader"), R"doc(
Trace the computational graph for the first batch.
)doc")
        .def(
            "fast_loop",
            [](Built<JITGraph> self, Built<DataLoader> loader) {
                JITGraph& graph = built(self);
                DataLoader& train = built(loader);
                // Both references are resolved under the lock; only the native replay runs without
                // it. Replays that need Python (a PyOp) take the lock themselves.
                return crv_bindings::without_gil([&] { return graph.fast_loop(train); });
            },
            py::arg("dataloader"), R"doc(
Replay the traced graph natively across remaining batches.
)doc")
        .def(
            "evaluate",
            [](Built<JITGraph> self, Built<DataLoader> loader) {
                JITGraph& graph = built(self);
                DataLoader& data = built(loader);
                // As in fast_loop, built() runs under the lock, and only the evaluation pass is
                // run without it.
                return crv_bindings::without_gil([&] { return graph.evaluate(data); });
            },
            py::arg("dataloader"), R"doc(
Run an evaluation pass without updating parameters.
)doc")
        .def(
            "fast_fit",
            [](Built<JITGraph> self, Built<DataLoader> loader, Built<DataLoader> val_loader,
               int epochs, float tol, int n_iter_no_change, bool verbose) {
                JITGraph& graph = built(self);
                DataLoader& train = built(loader);
                crv_bindings::without_gil([&] {
                    // The validation loader is passed as its raw pointer without built(), so None
                    // reaches fast_fit as null.
                    graph.fast_fit(train, val_loader.object, epochs, tol, n_iter_no_change,
                                   verbose);
                });
            },
            py::arg("dataloader"),
             py::arg("val_dataloader") = py::none(), py::arg("epochs"), py::arg("tol") = 0.0001f,
             py::arg("n_iter_no_change") = 10, py::arg("verbose") = true, R"doc(
Execute the full multi-epoch JIT training loop.
)doc")
        .def("save_checkpoint", method(&JITGraph::save_checkpoint), py::arg("base_filepath"),
             R"doc(
Native serialization for weights and optimizer moments.
)doc")
        .def("load_checkpoint", method(&JITGraph::load_checkpoint), py::arg("base_filepath"),
             R"doc(
Native deserialization for weights and optimizer moments.
)doc")
        .def(
            "set_scheduler",
            [](Built<JITGraph> self, Held<Scheduler> scheduler) {
                // The scheduler's pointer is moved into the graph, which shares ownership of it
                // with the Python object.
                built(self).set_scheduler(std::move(scheduler.object));
            },
            py::arg("scheduler"), R"doc(
Attach a learning rate scheduler to the training loop.
)doc");
}
