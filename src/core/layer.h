#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "autograd/mode.h"
#include "autograd/ownership.h"
#include "autograd/tape.h"
#include "autograd/tensor.h"

namespace tarvic::core {

using autograd::Tensor;
using autograd::TensorRef;
// Lists of a model's tensors hold references that keep each tensor's layer alive.
using ParameterList = std::vector<TensorRef>;
using NamedParameters = std::map<std::string, TensorRef>;

// Contract of every model component: record ops on the active tape in forward(), hand out
// trainable tensors (parameters) and the whole persistent state (named_parameters), and
// carry the training/evaluation flag that mode-dependent ops read (autograd/mode.h).
class Layer : public autograd::TensorOwner {
public:
    virtual Tensor* forward(Tensor* input) = 0;
    virtual ParameterList parameters() { return {}; }
    virtual NamedParameters named_parameters() { return {}; }
    virtual void train(bool mode) { training.store(mode, std::memory_order_relaxed); }
    void eval() { train(false); }
    bool is_training() const { return training.load(std::memory_order_relaxed); }

    autograd::ModeFlag training{true};

protected:
    // The last steps of the layer forward protocol, for every op a layer creates: runs the op
    // once and, on a recording tape, logs it and makes the tape keep alive what the op points
    // into (this layer, and the owner of its input).
    void record(autograd::Tape& tape, std::shared_ptr<autograd::Op> op, const Tensor& input);

    // The whole protocol for an op with one input and one output of the input's shape, built
    // as OpT(input, output, extra...).
    template <typename OpT, typename... Extra>
    Tensor* record_elementwise(Tensor* input, Extra&&... extra) {
        autograd::Tape& tape = autograd::Tape::active();
        Tensor* output = tape.alloc_tensor(static_cast<int>(input->value.rows()),
                                           static_cast<int>(input->value.cols()),
                                           tape.record_ops && input->requires_grad);
        record(tape, std::make_shared<OpT>(input, output, std::forward<Extra>(extra)...), *input);
        return output;
    }
};

// Refuses a null input tensor with a clear message instead of following it.
void require_input(const Tensor* input, const char* layer);

}  // namespace tarvic::core
