// corvane._native's engine services: which kernels run, layers whose sizes come from their first
// input, and inputs whose rows are images.
#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <optional>
#include <tuple>

#include "bindings/arrays.h"
#include "bindings/built.h"
#include "bindings/native_units.h"
#include "core/jit_graph.h"
#include "core/module.h"
#include "runtime/float_mode.h"
#include "runtime/kernel_loader.h"

namespace py = pybind11;
using crv_bindings::Built;
using crv_bindings::built;
using tarvic::autograd::ImageShape;

namespace {

using Image = std::optional<std::tuple<int, int, int>>;

// None means plain features, so the default ImageShape is returned. Otherwise every dimension must
// be at least 1: (3, 0, 32), for example, raises ValueError quoting all three values.
ImageShape image_shape(const Image& image) {
    if (!image) return {};
    const auto [channels, height, width] = *image;
    if (channels < 1 || height < 1 || width < 1)
        throw py::value_error("an image shape needs channels, height and width of at least 1, "
                              "got (" + std::to_string(channels) + ", " + std::to_string(height) +
                              ", " + std::to_string(width) + ")");
    return {channels, height, width};
}

// Adds six functions to corvane._native. It runs when bind_native_units reaches the "engine" unit.
void bind_engine_services(py::module_& m) {
    m.def("kernels", [] {
        const tarvic::runtime::KernelChoice choice = tarvic::runtime::kernel_choice();
        py::typing::Dict<py::str, py::object> info;
        info["instruction_set"] = choice.instruction_set;
        // An empty requested string means CRV_ISA was unset, and it is reported as None rather
        // than "".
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

    m.def("build", [](Built<tarvic::core::Layer> layer, Built<tarvic::autograd::Tensor> example) {
        tarvic::core::Layer& target = built(layer);
        // A non-null holder means another object is using this layer while its sizes are still
        // open. Sizing it now is refused with a RuntimeError that names that holder.
        if (const char* holder = target.claim().holder())
            throw std::runtime_error(target.describe() + " has sizes left open, and " + holder +
                                     " is using it: build the model first (predict on one "
                                     "sample does)");
        // Sizing runs in the same subnormal-flushing float mode that layer forwards use, and only
        // for the span of this call.
        tarvic::runtime::FlushSubnormals flush;
        // Returns build's bool, which is False when every size was already known.
        return target.build(built(example));
    }, py::arg("layer"), py::arg("example"), R"doc(
Sizes a layer whose input size was left open from an example input tensor, drawing
its initial weights as a layer made with that size would. Returns False when the
layer had nothing left to size.
)doc");

    m.def("image_of", [](Built<const tarvic::autograd::Tensor> tensor) -> Image {
        const ImageShape& image = built(tensor).image;
        // Tensors of plain features give None. A tensor whose rows are 1×28×28 images gives (1,
        // 28, 28).
        if (!image.is_image()) return std::nullopt;
        return std::make_tuple(image.channels, image.height, image.width);
    }, py::arg("tensor"), R"doc(
(channels, height, width) of the images a tensor's rows hold, or None for plain features.
)doc");

    m.def("is_built", [](Built<const tarvic::core::Layer> layer) { return built(layer).built(); },
          py::arg("layer"), "Whether every size of the layer is known.");

    m.def("predict", [](Built<tarvic::core::Module> self, const Eigen::Ref<const tarvic::Matrix>& x,
                        const Image& image) {
        tarvic::core::Module& module = built(self);
        // The shape is checked while the interpreter lock is still held, so a bad shape raises
        // before any prediction work starts.
        const ImageShape shape = image_shape(image);
        // predict runs with the interpreter lock released. A Python forward that it reaches takes
        // the lock back itself.
        return crv_bindings::owning_array(
            crv_bindings::without_gil([&] { return module.predict(x, shape); }));
    }, py::arg("module"), py::arg("X"), py::arg("image") = py::none(), R"doc(
Module.predict for rows that are images of shape image (channels, height, width),
or plain features when image is None.
)doc");

    m.def("set_input_image", [](Built<tarvic::core::JITGraph> graph, const Image& image) {
        // Passing None sets the graph back to plain features.
        built(graph).set_input_image(image_shape(image));
    }, py::arg("graph"), py::arg("image"), R"doc(
Says what the rows a graph traces hold: images of shape (channels, height, width),
or plain features (None). Applies to the graph's next trace.
)doc");
}

}  // namespace

// Registers this binder under the name "engine". Units are bound in name order when
// corvane._native is imported.
CRV_NATIVE_UNIT(engine, bind_engine_services);
