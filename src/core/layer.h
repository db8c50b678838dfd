#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "autograd/tape.h"
#include "autograd/tensor.h"

namespace tarvic::core {

using autograd::Tensor;
using ParameterList = std::vector<Tensor*>;
using NamedParameters = std::map<std::string, Tensor*>;

// Contract of every model component: record ops on the active tape in forward(), hand out
// trainable tensors (parameters) and the whole persistent state (named_parameters), and
// carry the training/evaluation flag that mode-dependent ops read through a pointer.
class Layer : public std::enable_shared_from_this<Layer> {
public:
    virtual ~Layer() = default;
    virtual Tensor* forward(Tensor* input) = 0;
    virtual ParameterList parameters() { return {}; }
    virtual NamedParameters named_parameters() { return {}; }
    virtual void train(bool mode) { training = mode; }
    void eval() { train(false); }

    bool training = true;

protected:
    // Ties this layer's lifetime to the tape's recorded ops, which point into it.
    void keep_alive_on(autograd::Tape& tape) const {
        if (auto self = weak_from_this().lock()) tape.keep_alive(std::move(self));
    }
};

// Refuses a null input tensor with a clear message instead of following it.
void require_input(const Tensor* input, const char* layer);

}  // namespace tarvic::core
