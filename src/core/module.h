#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "autograd/tape.h"
#include "core/layer.h"

namespace tarvic::core {

// Composite model: named children in registration order, a forward pass written in Python
// (the bindings supply it), and the model-level services.
class Module : public Layer {
public:
    using Child = std::pair<std::string, std::shared_ptr<Layer>>;

    std::shared_ptr<Layer> register_module(std::string name, std::shared_ptr<Layer> layer);
    ParameterList parameters() override;
    NamedParameters named_parameters() override;
    void train(bool mode) override;
    std::string describe() const override { return "Module"; }

    // Runs forward on a non-recording tape in evaluation behaviour and returns the output.
    // A contiguous input is read in place, never written (runtime/buffer.h); the output
    // leaves in its own storage unless a view or another tape holds it. No layer's mode flag
    // changes (autograd/mode.h); the thread's active tape is restored, also on exceptions.
    // `input_image` says what the input's rows hold (autograd/tensor.h).
    MatrixBuffer predict(const Eigen::Ref<const Matrix>& x,
                         autograd::ImageShape input_image = {});

    // Evaluation scratch a module keeps between predict calls; a pass that needed more is
    // released rather than kept.
    static constexpr std::size_t kKeptPredictBytes = std::size_t(256) << 20;

    void save_weights(const std::string& filepath);
    void load_weights(const std::string& filepath);

    const std::vector<Child>& children() const { return children_; }

private:
    std::vector<Child> children_;
    // predict's tape, kept so that repeated calls reuse its storage instead of faulting in
    // fresh pages. A call that finds it busy (another thread is predicting, or a forward
    // predicts with its own module) or still held elsewhere (a forward kept one of its
    // tensors) works on a tape of its own.
    std::atomic<bool> predict_tape_busy_{false};
    std::shared_ptr<autograd::Tape> predict_tape_;
};

// Every layer of the tree rooted at `root`, root first, each once: what an operation that
// reads or writes the whole model claims.
std::vector<autograd::TensorOwner*> layer_tree(Layer& root);

}  // namespace tarvic::core
