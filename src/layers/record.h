#pragma once
// The layer forward protocol for ops with one input and one same-shaped output:
// allocate the output on the active tape, run the op once, and record it.
#include <memory>
#include <utility>

#include "core/layer.h"

namespace tarvic::layers {

template <typename OpT, typename... Extra>
autograd::Tensor* record_elementwise(autograd::Tape& tape, autograd::Tensor* input,
                                     bool needs_grad, Extra&&... extra) {
    autograd::Tensor* output = tape.alloc_tensor(static_cast<int>(input->value.rows()),
                                                 static_cast<int>(input->value.cols()),
                                                 tape.record_ops && needs_grad);
    auto op = std::make_shared<OpT>(input, output, std::forward<Extra>(extra)...);
    op->forward();
    tape.record_op(std::move(op));
    return output;
}

}  // namespace tarvic::layers
