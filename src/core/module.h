#pragma once
#include <cstddef>
#include <memory>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "autograd/tape.h"
#include "core/layer.h"

namespace tarvic::core {

// Composite model: named children in registration order, a forward pass written in Python
// (through the PyModule trampoline), and the model-level services.
class Module : public Layer {
public:
    std::shared_ptr<Layer> register_module(std::string name, std::shared_ptr<Layer> layer);
    ParameterList parameters() override;
    NamedParameters named_parameters() override;
    void train(bool mode) override;

    // Runs forward on a non-recording tape in evaluation mode and returns a copy of the
    // output. The mode and the thread's active tape are restored, also on exceptions.
    Matrix predict(const Eigen::Ref<const Matrix>& x);

    // Evaluation scratch a module keeps between predict calls; a pass that needed more is
    // released rather than kept.
    static constexpr std::size_t kKeptPredictBytes = std::size_t(256) << 20;

    void save_weights(const std::string& filepath);
    void load_weights(const std::string& filepath);

    const std::vector<std::pair<std::string, std::shared_ptr<Layer>>>& children() const {
        return children_;
    }

private:
    std::vector<std::pair<std::string, std::shared_ptr<Layer>>> children_;
    // predict's tape, kept so that repeated calls reuse its storage instead of faulting in
    // fresh pages. A call that finds it busy (another thread is predicting, or a forward
    // predicts with its own module) or still held by Python (a forward kept one of its
    // tensors) works on a tape of its own.
    std::atomic<bool> predict_tape_busy_{false};
    std::shared_ptr<autograd::Tape> predict_tape_;
};

}  // namespace tarvic::core
