#include "core/layer.h"

#include <stdexcept>
#include <string>

namespace tarvic::core {

void Layer::record(autograd::Tape& tape, std::shared_ptr<autograd::Op> op, const Tensor& input) {
    op->forward();
    if (!tape.record_ops) return;  // the op is released when the caller returns
    tape.retain(*this);
    if (input.owner != nullptr) tape.retain(*input.owner);
    tape.record_op(std::move(op));
}

void require_input(const Tensor* input, const char* layer) {
    if (input == nullptr)
        throw std::invalid_argument(std::string(layer) + ".forward expects a Tensor, got None");
}

}  // namespace tarvic::core
