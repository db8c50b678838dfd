#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "autograd/mode.h"
#include "autograd/ownership.h"
#include "autograd/tape.h"
#include "autograd/tensor.h"

namespace tarvic::core {

using autograd::ImageShape;
using autograd::Tensor;
using autograd::TensorRef;
// Lists of a model's tensors hold references that keep each tensor's layer alive.
using ParameterList = std::vector<TensorRef>;
using NamedParameters = std::map<std::string, TensorRef>;

// The output an op writes: its shape, and what its rows hold (autograd/tensor.h).
struct OutputShape {
    Eigen::Index rows, cols;
    ImageShape image{};
};

// The shape of `input`, image included: the output of an op that keeps its input's shape.
inline OutputShape same_shape(const Tensor& input) {
    return {input.value.rows(), input.value.cols(), input.image};
}

// Contract of every model component: record ops on the active tape in forward(), hand out
// trainable tensors (parameters) and the whole persistent state (named_parameters), and
// carry the training/evaluation flag that mode-dependent ops read (autograd/mode.h).
class Layer : public autograd::TensorOwner {
public:
    virtual Tensor* forward(Tensor* input) = 0;
    // The tensors the layer declared (declare()): the trainable ones in declaration order, and
    // all of them by name.
    virtual ParameterList parameters();
    virtual NamedParameters named_parameters();
    virtual void train(bool mode) { training.store(mode, std::memory_order_relaxed); }
    void eval() { train(false); }
    bool is_training() const { return training.load(std::memory_order_relaxed); }

    // A forward over several inputs, for the layers that combine tensors (they override it);
    // every other layer takes exactly one.
    virtual Tensor* forward_all(const std::vector<Tensor*>& inputs);

    // Sizes a layer whose input size was left open from an example input, drawing its initial
    // weights as a layer built with that size would; false when it has nothing left to size.
    virtual bool build(const Tensor& example_input);
    // Whether the layer's sizes are all known (it needs no build).
    virtual bool built() const { return true; }

    autograd::ModeFlag training{true};

protected:
    // Declares a tensor this layer owns (a member, so it never moves) under `name`, its key in
    // named_parameters() and the weights file; trainable tensors are the layer's parameters(),
    // in declaration order.
    void declare(const char* name, Tensor& tensor, bool trainable);

    // The layer forward protocol for one op: allocates the output on the active tape (it needs
    // a gradient when recording and any input needs one), builds the op with make(output),
    // runs it once and, on a recording tape, logs it and keeps alive this layer and the owner of
    // every input (autograd/ownership.h). `inputs` lists every tensor the op reads, parameters
    // included.
    Tensor* record(const std::vector<Tensor*>& inputs, const OutputShape& shape,
                   const std::function<std::shared_ptr<autograd::Op>(Tensor* output)>& make);

private:
    struct Declared {
        std::string name;
        Tensor* tensor;
        bool trainable;
    };
    std::vector<Declared> declared_;
};

// Refuses a null input tensor with a clear message instead of following it.
void require_input(const Tensor* input, const char* layer);

// Throws std::invalid_argument "<layer>: <what> has <actual> <unit> but the layer expects
// <expected>", the one message for an input of the wrong size.
void require_size(long long actual, long long expected, const char* layer, const char* what,
                  const char* unit);

}  // namespace tarvic::core
