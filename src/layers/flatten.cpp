// Flatten: an image's values as plain features (a copy; the rows are already flat, so only what
// the rows mean changes).
#include <algorithm>

#include "autograd/shape_checks.h"
#include "bindings/layer_binding.h"
#include "bindings/native_units.h"
#include "runtime/kernel_loader.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

// The output has the input's rows and columns, and each output element is exactly one input
// element. Forward copies block by block, and backward adds out's gradient into input's gradient
// one-to-one.
class CopyOp final : public Op {
public:
    CopyOp(Tensor* input, Tensor* out) : input(input), out(out) {}

    void forward() override {
        prepare_output(*out, input->value.rows(), input->value.cols());
        const float* x = input->value.data();
        float* y = out->value.data();
        runtime::for_element_blocks(input->value.size(), [&](Eigen::Index begin, Eigen::Index end) {
            // Blocks are disjoint [begin, end) ranges, so each thread writes only its own part of
            // y.
            std::copy(x + begin, x + end, y + begin);
        });
    }

    void backward() override {
        // Without a wanted gradient, the shape checks and the pass are skipped entirely.
        if (!input->requires_grad) return;
        check_grad_shape(*input, "CopyOp", "input");
        check_out_grad(*out, input->value.rows(), input->value.cols(), "CopyOp");
        const float* g = out->grad.data();
        float* dx = input->grad.data();
        const auto& kernel = runtime::kernels();
        runtime::for_element_blocks(input->value.size(), [&](Eigen::Index begin, Eigen::Index end) {
            // Each block's slice of out's gradient is added into the same slice of input's
            // gradient, so gradients already accumulated there from other consumers are kept.
            kernel.add(g + begin, dx + begin, end - begin);
        });
    }

    Tensor* input;
    Tensor* out;
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

class FlattenLayer : public core::Layer {
public:
    autograd::Tensor* forward(autograd::Tensor* input) override {
        core::require_input(input, "FlattenLayer");
        // The output shape here has only rows and columns and no image shape, unlike the pooling
        // layers' record calls, so the copy no longer counts as an image downstream.
        return record({input}, {input->value.rows(), input->value.cols()},
                      [&](autograd::Tensor* out) {
                          return std::make_shared<autograd::ops::CopyOp>(input, out);
                      });
    }
    std::string describe() const override { return "FlattenLayer"; }
};

}  // namespace tarvic::layers

namespace {

void bind(pybind11::module_& m) {
    crv_bindings::bind_layer<tarvic::layers::FlattenLayer>(
        m, "FlattenLayer", "Images as plain features: each sample's channels, rows and columns "
                           "in one row.")
        .def(pybind11::init<>());
}

}  // namespace

CRV_NATIVE_UNIT(flatten, bind);
