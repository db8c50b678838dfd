// Gradient clipping by global norm around any optimizer, as PyTorch's clip_grad_norm_ before
// optimizer.step(): with n the norm of all gradients together,
//   g *= max_norm / (n + 1e-6) when that factor is below 1; then the wrapped optimizer steps.
// The gradients it clips already hold the regularizer's term (the graph adds it first).
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "bindings/built.h"
#include "bindings/native_units.h"
#include "core/optimizer.h"
#include "optimizers/optimizer_binding.h"

namespace tarvic::optimizers {

class ClipGradNorm final : public core::Optimizer {
public:
    ClipGradNorm(std::shared_ptr<core::Optimizer> inner, float max_norm)
        : Optimizer(inner ? inner->get_learning_rate() : 0.0f),
          inner(require(std::move(inner))),
          max_norm(checked_positive("ClipGradNorm", "max_norm", max_norm)) {}

    void set_parameters(const core::ParameterList& list) override {
        Optimizer::set_parameters(list);
        inner->set_parameters(list);
    }
    void step() override {
        double squares = 0.0;
        for (const core::TensorRef& p : params)
            if (p->requires_grad) squares += p->grad.cast<double>().squaredNorm();
        last_norm_ = static_cast<float>(std::sqrt(squares));
        const float factor = max_norm / (last_norm_ + 1e-6f);
        if (factor < 1.0f)
            for (const core::TensorRef& p : params)
                if (p->requires_grad) p->grad *= factor;
        inner->step();
    }
    void save_state(std::ostream& out) const override { inner->save_state(out); }
    std::unique_ptr<core::OptimizerState> read_state(std::istream& in,
                                                     const std::string& source) const override {
        return inner->read_state(in, source);
    }
    void apply_state(std::unique_ptr<core::OptimizerState> state) override {
        inner->apply_state(std::move(state));
    }
    float get_learning_rate() const override { return inner->get_learning_rate(); }
    void set_learning_rate(float rate) override { inner->set_learning_rate(rate); }
    // The norm of the gradients at the last step, before clipping.
    float last_norm() const { return last_norm_; }

    const std::shared_ptr<core::Optimizer> inner;
    const float max_norm;

private:
    static std::shared_ptr<core::Optimizer> require(std::shared_ptr<core::Optimizer> inner) {
        if (!inner) throw std::invalid_argument("ClipGradNorm expects an Optimizer, got None");
        return inner;
    }
    float last_norm_ = 0.0f;
};

}  // namespace tarvic::optimizers

namespace {

void bind(pybind11::module_& m) {
    using tarvic::optimizers::ClipGradNorm;
    pybind11::class_<ClipGradNorm, tarvic::core::Optimizer, std::shared_ptr<ClipGradNorm>>(
        m, "ClipGradNorm", R"doc(
Clips the gradients to a global norm of at most max_norm (PyTorch's clip_grad_norm_), then
steps the wrapped optimizer, whose state it saves and loads.
)doc")
        .def(pybind11::init([](crv_bindings::Held<tarvic::core::Optimizer> inner, float max_norm) {
                 return std::make_shared<ClipGradNorm>(std::move(inner.object), max_norm);
             }),
             pybind11::arg("optimizer"), pybind11::arg("max_norm"))
        .def_readonly("max_norm", &ClipGradNorm::max_norm)
        .def_property_readonly("last_norm", &ClipGradNorm::last_norm);
}

}  // namespace

CRV_NATIVE_UNIT(clip_grad_norm, bind);
