// Optimizer, SGD, Adam, Scheduler and StepLR.
#include <pybind11/pybind11.h>

#include "bindings/built.h"
#include "bindings/registration.h"
#include "core/optimizer.h"
#include "core/scheduler.h"

namespace py = pybind11;
using namespace tarvic::core;

void register_optimizers(py::module_& m) {
    // Optimizer and Scheduler bind no constructor, so only SGD, Adam and StepLR can be created
    // from Python.
    py::class_<Optimizer, std::shared_ptr<Optimizer>>(m, "Optimizer", R"doc(
Base class for parameter update rules.
)doc");

    py::class_<SGD, Optimizer, std::shared_ptr<SGD>>(m, "SGD", R"doc(
Plain stochastic gradient descent optimizer.
)doc")
        .def(py::init<float>(), py::arg("learning_rate") = 0.01f, R"doc(
Construct SGD with the supplied learning rate.

Args:
  learning_rate: Step size used for parameter updates.
)doc");

    py::class_<Adam, Optimizer, std::shared_ptr<Adam>>(m, "Adam", R"doc(
Adam optimizer with first/second moment estimates.
)doc")
        .def(py::init<float>(), py::arg("learning_rate") = 0.001f, R"doc(
Construct Adam with the supplied learning rate.

Args:
  learning_rate: Base step size used for updates.
)doc");

    py::class_<Scheduler, std::shared_ptr<Scheduler>>(m, "Scheduler", R"doc(
Base class for learning rate scheduling.
)doc");

    py::class_<StepLR, Scheduler, std::shared_ptr<StepLR>>(m, "StepLR", R"doc(
Decays the learning rate of each parameter group by gamma every step_size epochs.
)doc")
        .def(py::init([](crv_bindings::Held<Optimizer> optimizer, int step_size, float gamma) {
                 // The scheduler shares ownership of the optimizer it adjusts, so it keeps that
                 // optimizer alive while it exists.
                 return std::make_shared<StepLR>(std::move(optimizer.object), step_size, gamma);
             }),
             py::arg("optimizer"), py::arg("step_size"), py::arg("gamma") = 0.1f)
        .def("step", [](crv_bindings::Built<StepLR> self) {
            // Both claims are checked before step() runs, so a refusal changes no rate. The first
            // check is the scheduler's own claim; the second is the optimizer's, reached through
            // controlled().
            StepLR& scheduler = crv_bindings::built(self);
            // fast_fit steps its scheduler itself; another step meanwhile would change the rate
            // under the running loop.
            scheduler.claim().require_free("StepLR.step", "the scheduler");
            scheduler.controlled().claim().require_free("StepLR.step", "its optimizer");
            scheduler.step();
        });
}
