#include "autograd/ops/matmul_op.h"

#include "autograd/ops/shape_checks.h"

namespace tarvic::autograd::ops {

void MatMulOp::forward() {
    if (a->value.cols() != b->value.rows())
        throw std::invalid_argument("MatMulOp: cannot multiply " + shape_text(a->value) +
                                    " by " + shape_text(b->value));
    prepare_output(*out, a->value.rows(), b->value.cols());
    out->value.noalias() = a->value * b->value;
}

void MatMulOp::backward() {
    if (!a->requires_grad && !b->requires_grad) return;
    if (a->value.cols() != b->value.rows())
        throw std::runtime_error("MatMulOp: operands " + shape_text(a->value) + " and " +
                                 shape_text(b->value) + " no longer match");
    check_out_grad(*out, a->value.rows(), b->value.cols(), "MatMulOp");
    // dL/da = dL/dout * b^T ; dL/db = a^T * dL/dout, both accumulated in place.
    if (a->requires_grad) {
        check_grad_shape(*a, "MatMulOp", "left operand");
        a->grad.noalias() += out->grad * b->value.transpose();
    }
    if (b->requires_grad) {
        check_grad_shape(*b, "MatMulOp", "right operand");
        b->grad.noalias() += a->value.transpose() * out->grad;
    }
}

}  // namespace tarvic::autograd::ops
