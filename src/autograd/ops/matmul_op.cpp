#include "autograd/ops/matmul_op.h"

#include "autograd/gemm.h"
#include "autograd/ops/shape_checks.h"

namespace tarvic::autograd::ops {

void MatMulOp::forward() {
    if (a->value.cols() != b->value.rows())
        throw std::invalid_argument("MatMulOp: cannot multiply " + shape_text(a->value) +
                                    " by " + shape_text(b->value));
    prepare_output(*out, a->value.rows(), b->value.cols());
    gemm(out->value, a->value, Trans::No, b->value, Trans::No, /*accumulate=*/false);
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
        gemm(a->grad, out->grad, Trans::No, b->value, Trans::Yes, /*accumulate=*/true);
    }
    if (b->requires_grad) {
        check_grad_shape(*b, "MatMulOp", "right operand");
        gemm(b->grad, a->value, Trans::Yes, out->grad, Trans::No, /*accumulate=*/true);
    }
}

}  // namespace tarvic::autograd::ops
