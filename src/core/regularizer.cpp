#include "core/regularizer.h"

#include <stdexcept>

namespace tarvic::core {

float L2Regularizer::apply(const ParameterList& params) {
    float penalty = 0.0f;
    const float half = 0.5f * l2;
    for (Tensor* p : params) {
        if (!p->requires_grad) continue;
        if (p->grad.rows() != p->value.rows() || p->grad.cols() != p->value.cols())
            throw std::runtime_error(
                "L2Regularizer: a parameter's gradient does not have its value's shape");
        const float squares = p->value.squaredNorm();
        p->grad.noalias() += l2 * p->value;
        penalty += squares * half;
    }
    return penalty;
}

}  // namespace tarvic::core
