// Embedding: every input column holds a category index (an integral float in [0, V)), replaced by
// that category's row of the V x D weight; the K columns' vectors lie side by side:
//   out[s, k D : (k + 1) D] = weight[x[s, k]]                         (N x K D)
// Backward: weight's gradient rows gather the gradients of every place their index was used
// (in sample order, so results do not depend on threads); the indices get none.
//   N = samples, K = index columns, V = categories, D = embedding width.
#include <cmath>
#include <stdexcept>
#include <string>

#include "autograd/shape_checks.h"
#include "bindings/layer_binding.h"
#include "bindings/native_units.h"
#include "core/format.h"
#include "runtime/parallel.h"
#include "runtime/random.h"

namespace tarvic::autograd::ops {

class EmbeddingOp final : public Op {
public:
    EmbeddingOp(Tensor* input, Tensor* weight, Tensor* out) : input(input), weight(weight), out(out) {}

    void forward() override {
        check_indices();
        const Eigen::Index n = input->value.rows(), k = input->value.cols();
        const Eigen::Index d = weight->value.cols();
        prepare_output(*out, n, k * d);
        runtime::for_row_blocks(n, k * d, [&](Eigen::Index first, Eigen::Index count) {
            for (Eigen::Index s = first; s < first + count; ++s)
                for (Eigen::Index j = 0; j < k; ++j)
                    out->value.row(s).segment(j * d, d) =
                        weight->value.row(static_cast<Eigen::Index>(input->value(s, j)));
        });
    }

    void backward() override {
        if (!weight->requires_grad) return;
        check_grad_shape(*weight, "EmbeddingOp", "weight");
        const Eigen::Index n = input->value.rows(), k = input->value.cols();
        const Eigen::Index d = weight->value.cols();
        check_out_grad(*out, n, k * d, "EmbeddingOp");
        check_indices();
        for (Eigen::Index s = 0; s < n; ++s)
            for (Eigen::Index j = 0; j < k; ++j)
                weight->grad.row(static_cast<Eigen::Index>(input->value(s, j))) +=
                    out->grad.row(s).segment(j * d, d);
    }

    Tensor* input;
    Tensor* weight;  // V x D
    Tensor* out;

private:
    // Every index is checked before anything is written.
    void check_indices() const {
        const Eigen::Index n = input->value.rows(), k = input->value.cols();
        const Eigen::Index categories = weight->value.rows();
        for (Eigen::Index s = 0; s < n; ++s)
            for (Eigen::Index j = 0; j < k; ++j) {
                const float v = input->value(s, j);
                if (!(v >= 0.0f && v < static_cast<float>(categories) && std::floor(v) == v))
                    throw std::invalid_argument(
                        "Embedding: sample " + std::to_string(s) + ", column " +
                        std::to_string(j) + " holds " + core::format_float(v) +
                        ", not a category index in [0, " + std::to_string(categories) + ")");
            }
    }
};

}  // namespace tarvic::autograd::ops

namespace tarvic::layers {

class EmbeddingLayer : public core::Layer {
public:
    // Weights drawn from the standard normal distribution, by the convolution's polar method.
    EmbeddingLayer(int num_embeddings, int embedding_dim)
        : weight(this, Matrix::Zero(checked(num_embeddings, "num_embeddings"),
                                    checked(embedding_dim, "embedding_dim")), true) {
        declare("weight", weight, true);
        runtime::RngLock lock;
        std::mt19937& rng = lock.generator();
        float* w = weight.value.data();
        for (Eigen::Index i = 0; i < weight.value.size(); ++i) {
            float u, v, s;
            do {
                u = static_cast<float>(rng()) * 0x1p-31f - 1.0f;
                v = static_cast<float>(rng()) * 0x1p-31f - 1.0f;
                s = u * u + v * v;
            } while (s > 1.0f || s == 0.0f);
            w[i] = u * std::sqrt(-2.0f * std::log(s) / s);
        }
    }

    autograd::Tensor* forward(autograd::Tensor* input) override {
        core::require_input(input, "EmbeddingLayer");
        return record({input, &weight},
                      {input->value.rows(), input->value.cols() * weight.value.cols()},
                      [&](autograd::Tensor* out) {
                          return std::make_shared<autograd::ops::EmbeddingOp>(input, &weight, out);
                      });
    }
    std::string describe() const override { return "EmbeddingLayer"; }

    autograd::Tensor weight;

private:
    static int checked(int size, const char* what) {
        if (size < 1)
            throw std::invalid_argument(std::string("EmbeddingLayer: ") + what +
                                        " must be at least 1, got " + std::to_string(size));
        return size;
    }
};

}  // namespace tarvic::layers

namespace {

void bind(pybind11::module_& m) {
    using tarvic::layers::EmbeddingLayer;
    crv_bindings::bind_layer<EmbeddingLayer>(
        m, "EmbeddingLayer", "Category indices, one per column, to learned dense vectors.")
        .def(pybind11::init<int, int>(), pybind11::arg("num_embeddings"),
             pybind11::arg("embedding_dim"));
}

}  // namespace

CRV_NATIVE_UNIT(embedding, bind);
