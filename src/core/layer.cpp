/*
 * Implements the shared Layer machinery: a registry of declared tensors that parameters() and
 * named_parameters() both read, a single-input default for forward_all, and record(), which every
 * layer's forward uses to allocate its output on the active tape, run the op once and, on a
 * recording tape, log it for replay. A tensor appears in the lists only after declare() has added
 * it, and entries are never removed. require_input and require_size give layers one wording for
 * bad inputs.
 */
#include "core/layer.h"

#include <stdexcept>
#include <string>

namespace tarvic::core {

// Only tensors declared as trainable are listed, in declaration order. A layer that declared
// nothing gives an empty list.
ParameterList Layer::parameters() {
    ParameterList list;
    for (const Declared& d : declared_)
        if (d.trainable) list.push_back(ref(*d.tensor));
    return list;
}

NamedParameters Layer::named_parameters() {
    NamedParameters named;
    // emplace does not overwrite an existing key, so if a name is declared twice, the first tensor
    // keeps it.
    for (const Declared& d : declared_) named.emplace(d.name, ref(*d.tensor));
    return named;
}

Tensor* Layer::forward_all(const std::vector<Tensor*>& inputs) {
    // Both zero and several inputs are refused; two tensors give "<layer> takes one input tensor,
    // got 2".
    if (inputs.size() != 1)
        throw std::invalid_argument(describe() + " takes one input tensor, got " +
                                    std::to_string(inputs.size()));
    return forward(inputs.front());
}

// A layer with fixed sizes has nothing to size.
bool Layer::build(const Tensor&) { return false; }

void Layer::declare(const char* name, Tensor& tensor, bool trainable) {
    // Only the tensor's address is stored, so the tensor must stay at that address for as long as
    // the layer lives.
    declared_.push_back({name, &tensor, trainable});
}

Tensor* Layer::record(const std::vector<Tensor*>& inputs, const OutputShape& shape,
                      const std::function<std::shared_ptr<autograd::Op>(Tensor*)>& make) {
    autograd::Tape& tape = autograd::Tape::active();
    bool needs_grad = false;
    // The output needs a gradient when at least one input does; an op with no inputs needs none.
    for (const Tensor* input : inputs) needs_grad = needs_grad || input->requires_grad;
    // Checked before the narrowing casts below: 3,000,000,000 rows would otherwise wrap to a
    // negative int.
    if (shape.rows > INT32_MAX || shape.cols > INT32_MAX)
        throw std::invalid_argument(describe() + ": the output's " + std::to_string(shape.rows) +
                                    " x " + std::to_string(shape.cols) +
                                    " values exceed 32-bit limits");
    Tensor* output = tape.alloc_tensor(static_cast<int>(shape.rows), static_cast<int>(shape.cols),
                                       tape.record_ops && needs_grad);
    output->image = shape.image;
    std::shared_ptr<autograd::Op> op = make(output);
    // The op runs here once, so the returned tensor holds its values whether or not the tape
    // records.
    op->forward();
    if (!tape.record_ops) return output;  // the op is released when the caller returns
    // This layer and the owner of each input are retained before the op is logged, so everything
    // the op points into outlives the replay. Inputs with no owner are skipped.
    tape.retain(*this);
    for (const Tensor* input : inputs)
        if (input->owner != nullptr) tape.retain(*input->owner);
    tape.record_op(std::move(op));
    return output;
}

void require_input(const Tensor* input, const char* layer) {
    if (input == nullptr)
        throw std::invalid_argument(std::string(layer) + ".forward expects a Tensor, got None");
}

void require_size(long long actual, long long expected, const char* layer, const char* what,
                  const char* unit) {
    if (actual != expected)
        throw std::invalid_argument(std::string(layer) + ": " + what + " has " +
                                    std::to_string(actual) + " " + unit +
                                    " but the layer expects " + std::to_string(expected));
}

}  // namespace tarvic::core
