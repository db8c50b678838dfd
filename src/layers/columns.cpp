// Columns: the columns [start, stop) of each sample (stop -1: to the last), e.g. a table's
// category columns for an embedding and its numeric ones for the rest of the model.
//   out = x[:, start:stop];  dx[:, start:stop] += g.
#include <stdexcept>
#include <string>

#include "autograd/shape_checks.h"
#include "bindings/layer_binding.h"
#include "bindings/native_units.h"

namespace tarvic::layers {

// A slice of each sample's columns. The stop value -1 is resolved against the input width at every
// forward call.
class ColumnsLayer : public core::Layer {
public:
    ColumnsLayer(int start, int stop) : start(start), stop(stop) {
        // Negative starts and empty or reversed ranges are rejected. Any negative stop other than
        // -1 also fails here, since it is at most start.
        if (start < 0 || (stop != -1 && stop <= start))
            throw std::invalid_argument("ColumnsLayer: needs 0 <= start < stop (or stop -1 for "
                                        "the last column), got start=" + std::to_string(start) +
                                        ", stop=" + std::to_string(stop));
    }

    autograd::Tensor* forward(autograd::Tensor* input) override;
    std::string describe() const override { return "ColumnsLayer"; }

    const int start, stop;
};

}  // namespace tarvic::layers

namespace tarvic::autograd::ops {

class ColumnsOp final : public Op {
public:
    ColumnsOp(Tensor* input, Tensor* out, Eigen::Index start, Eigen::Index count)
        : input(input), out(out), start(start), count(count) {}

    void forward() override {
        // Rechecked at each forward, because the op's start and count are fixed while the input's
        // width may differ.
        if (start + count > input->value.cols())
            throw std::invalid_argument("ColumnsOp: input has " +
                                        std::to_string(input->value.cols()) +
                                        " columns, fewer than " + std::to_string(start + count));
        prepare_output(*out, input->value.rows(), count);
        out->value = input->value.middleCols(start, count);
    }

    void backward() override {
        if (!input->requires_grad) return;
        check_grad_shape(*input, "ColumnsOp", "input");
        check_out_grad(*out, input->value.rows(), count, "ColumnsOp");
        // Only the sliced columns of the input gradient receive g, and the others keep what they
        // hold.
        input->grad.middleCols(start, count) += out->grad;
    }

    Tensor* input;
    Tensor* out;
    const Eigen::Index start, count;
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

// Resolves the end against this input's width. For example, start 2, stop -1 and a width of 5 give
// columns 2 to 4, a count of 3.
autograd::Tensor* ColumnsLayer::forward(autograd::Tensor* input) {
    core::require_input(input, "ColumnsLayer");
    const Eigen::Index width = input->value.cols();
    const Eigen::Index end = stop == -1 ? width : stop;
    // The check on start also covers stop -1, where end equals the width and start could lie
    // beyond it.
    if (start >= width || end > width)
        throw std::invalid_argument("ColumnsLayer: columns [" + std::to_string(start) + ", " +
                                    std::to_string(end) + ") of an input of " +
                                    std::to_string(width) + " columns");
    return record({input}, {input->value.rows(), end - start}, [&](autograd::Tensor* out) {
        return std::make_shared<autograd::ops::ColumnsOp>(input, out, start, end - start);
    });
}

}  // namespace tarvic::layers

namespace {

void bind(pybind11::module_& m) {
    // Python callers may omit stop to take every column from start on.
    crv_bindings::bind_layer<tarvic::layers::ColumnsLayer>(m, "ColumnsLayer",
                                                           "A range of columns of each sample.")
        .def(pybind11::init<int, int>(), pybind11::arg("start"), pybind11::arg("stop") = -1);
}

}  // namespace

CRV_NATIVE_UNIT(columns, bind);
