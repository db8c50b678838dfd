// Layers that combine two or more tensors of the same samples:
//   Add:    out = x_1 + ... + x_k (same shapes; a residual connection);     dx_i += g
//   Concat: out = [x_1 | ... | x_k] along the features;                     dx_i += g's columns of x_i
// Images of one height and width concatenate as channels.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/shape_checks.h"
#include "bindings/layer_binding.h"
#include "bindings/native_units.h"
#include "runtime/kernel_loader.h"
#include "runtime/parallel.h"

namespace tarvic::autograd::ops {

// Elementwise sum of inputs of one shape.
class AddOp final : public Op {
public:
    AddOp(std::vector<Tensor*> inputs, Tensor* out) : inputs(std::move(inputs)), out(out) {}

    // Every input must match the first's rows and columns.
    void forward() override {
        const Tensor& first = *inputs.front();
        for (const Tensor* x : inputs)
            if (x->value.rows() != first.value.rows() || x->value.cols() != first.value.cols())
                throw std::invalid_argument("AddOp: inputs of shapes " + shape_text(first.value) +
                                            " and " + shape_text(x->value) + " cannot be added");
        prepare_output(*out, first.value.rows(), first.value.cols());
        float* y = out->value.data();
        const auto& kernel = runtime::kernels();
        // Each element block copies the first input into the output, then adds every further input
        // into it in order.
        runtime::for_element_blocks(out->value.size(), [&](Eigen::Index begin, Eigen::Index end) {
            std::copy(first.value.data() + begin, first.value.data() + end, y + begin);
            for (std::size_t i = 1; i < inputs.size(); ++i)
                kernel.add(inputs[i]->value.data() + begin, y + begin, end - begin);
        });
    }

    void backward() override {
        // The same g is added whole to each input that needs a gradient.
        check_out_grad(*out, inputs.front()->value.rows(), inputs.front()->value.cols(), "AddOp");
        const float* g = out->grad.data();
        const auto& kernel = runtime::kernels();
        // The same tensor twice (x + x) receives the gradient twice, in input order.
        for (Tensor* x : inputs) {
            if (!x->requires_grad) continue;
            check_grad_shape(*x, "AddOp", "input");
            float* dx = x->grad.data();
            runtime::for_element_blocks(x->grad.size(), [&](Eigen::Index begin, Eigen::Index end) {
                kernel.add(g + begin, dx + begin, end - begin);
            });
        }
    }

    std::vector<Tensor*> inputs;
    Tensor* out;
};

// Side-by-side join of inputs with equal row counts. The output's columns follow the input order.
class ConcatOp final : public Op {
public:
    ConcatOp(std::vector<Tensor*> inputs, Tensor* out) : inputs(std::move(inputs)), out(out) {}

    // For example, inputs of 3 and 5 columns give 8 output columns.
    void forward() override {
        const Eigen::Index rows = inputs.front()->value.rows();
        Eigen::Index cols = 0;
        for (const Tensor* x : inputs) {
            if (x->value.rows() != rows)
                throw std::invalid_argument("ConcatOp: inputs of " + std::to_string(rows) +
                                            " and " + std::to_string(x->value.rows()) +
                                            " samples cannot be concatenated");
            cols += x->value.cols();
        }
        prepare_output(*out, rows, cols);
        // Each row block copies its rows of every input at successive column offsets, so threads
        // write disjoint rows.
        runtime::for_row_blocks(rows, cols, [&](Eigen::Index first, Eigen::Index count) {
            Eigen::Index at = 0;
            for (const Tensor* x : inputs) {
                out->value.block(first, at, count, x->value.cols()) =
                    x->value.middleRows(first, count);
                at += x->value.cols();
            }
        });
    }

    void backward() override {
        // The offset advances for every input, including those without gradients, so each slice
        // lines up with its input's columns.
        Eigen::Index at = 0;
        for (Tensor* x : inputs) {
            if (x->requires_grad) {
                check_grad_shape(*x, "ConcatOp", "input");
                check_out_grad(*out, x->value.rows(), out->value.cols(), "ConcatOp");
                // A tensor given twice gets both of its slices added, one per position.
                x->grad += out->grad.middleCols(at, x->value.cols());
            }
            at += x->value.cols();
        }
    }

    std::vector<Tensor*> inputs;
    Tensor* out;
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

namespace {
// Shared by both layers: at least two inputs, each checked with require_input.
void require_several(const std::vector<autograd::Tensor*>& inputs, const char* layer) {
    if (inputs.size() < 2)
        throw std::invalid_argument(std::string(layer) + " combines two or more tensors, got " +
                                    std::to_string(inputs.size()));
    for (const autograd::Tensor* x : inputs) core::require_input(x, layer);
}

// For example, two inputs give "a, b", with each shape written by shape_text.
std::string shapes_text(const std::vector<autograd::Tensor*>& inputs) {
    std::string text;
    for (const autograd::Tensor* x : inputs)
        text += (text.empty() ? "" : ", ") + autograd::shape_text(x->value);
    return text;
}
}  // namespace

// Single-input forward throws; the layer is reached through forward_all with two or more tensors.
class AddLayer : public core::Layer {
public:
    autograd::Tensor* forward(autograd::Tensor*) override {
        throw std::invalid_argument("AddLayer combines two or more tensors: call add(a, b)");
    }
    autograd::Tensor* forward_all(const std::vector<autograd::Tensor*>& inputs) override {
        require_several(inputs, "AddLayer");
        const autograd::Tensor& first = *inputs.front();
        for (const autograd::Tensor* x : inputs)
            if (x->value.rows() != first.value.rows() || x->value.cols() != first.value.cols())
                throw std::invalid_argument("AddLayer: tensors of shapes " + shapes_text(inputs) +
                                            " cannot be added; they need one shape");
        // The output keeps the first input's image shape only if every input has the same one.
        // Otherwise the image is cleared.
        core::OutputShape shape = core::same_shape(first);
        for (const autograd::Tensor* x : inputs)
            if (!(x->image == first.image)) shape.image = {};
        return record(inputs, shape, [&](autograd::Tensor* out) {
            return std::make_shared<autograd::ops::AddOp>(inputs, out);
        });
    }
    std::string describe() const override { return "AddLayer"; }
};

// Records a ConcatOp, and stacks image channels when every input is an image of one height and
// width.
class ConcatLayer : public core::Layer {
public:
    autograd::Tensor* forward(autograd::Tensor*) override {
        throw std::invalid_argument(
            "ConcatLayer combines two or more tensors: call concat(a, b)");
    }
    autograd::Tensor* forward_all(const std::vector<autograd::Tensor*>& inputs) override {
        require_several(inputs, "ConcatLayer");
        const autograd::Tensor& first = *inputs.front();
        Eigen::Index cols = 0;
        // Image shapes combine step by step. For example, 3 x 8 x 8 and 5 x 8 x 8 give 8 x 8 x 8,
        // while a non-image or a different size clears the shape.
        autograd::ImageShape image = first.image;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const autograd::Tensor* x = inputs[i];
            if (x->value.rows() != first.value.rows())
                throw std::invalid_argument("ConcatLayer: tensors of shapes " +
                                            shapes_text(inputs) +
                                            " cannot be concatenated; they need one number of "
                                            "samples (rows)");
            cols += x->value.cols();
            // By position: the first tensor may come again (concat(h, h)) and stacks again.
            if (i > 0) {
                const bool stacks = image.is_image() && x->image.is_image() &&
                                    x->image.height == image.height &&
                                    x->image.width == image.width;
                image = stacks ? autograd::ImageShape{image.channels + x->image.channels,
                                                      image.height, image.width}
                               : autograd::ImageShape{};
            }
        }
        return record(inputs, {first.value.rows(), cols, image}, [&](autograd::Tensor* out) {
            return std::make_shared<autograd::ops::ConcatOp>(inputs, out);
        });
    }
    std::string describe() const override { return "ConcatLayer"; }
};

}  // namespace tarvic::layers

namespace {

void bind(pybind11::module_& m) {
    crv_bindings::bind_layer<tarvic::layers::AddLayer>(
        m, "AddLayer", "The sum of two or more tensors of one shape: add(a, b, ...).", true)
        .def(pybind11::init<>());
    crv_bindings::bind_layer<tarvic::layers::ConcatLayer>(
        m, "ConcatLayer",
        "Two or more tensors side by side along the features: concat(a, b, ...).", true)
        .def(pybind11::init<>());
}

}  // namespace

CRV_NATIVE_UNIT(combine, bind);
