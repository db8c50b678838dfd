/*
 * Multiplies two tensors with runtime::gemm; backward adds each operand's gradient with a product
 * in which one factor is transposed.
 */
#include "autograd/ops/matmul_op.h"

#include "runtime/gemm.h"
#include "autograd/ops/shape_checks.h"

namespace tarvic::autograd::ops {

void MatMulOp::forward() {
    // A mismatch before the forward is the caller's error, hence invalid_argument; the backward's
    // runtime_error means the operands changed after the forward.
    if (a->value.cols() != b->value.rows())
        throw std::invalid_argument("MatMulOp: cannot multiply " + shape_text(a->value) +
                                    " by " + shape_text(b->value));
    prepare_output(*out, a->value.rows(), b->value.cols());
    runtime::gemm(out->value, a->value, runtime::Trans::No, b->value, runtime::Trans::No, /*accumulate=*/false);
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
        // The n x m output gradient times b transposed (m x k) gives the n x k gradient of a.
        runtime::gemm(a->grad, out->grad, runtime::Trans::No, b->value, runtime::Trans::Yes, /*accumulate=*/true);
    }
    if (b->requires_grad) {
        check_grad_shape(*b, "MatMulOp", "right operand");
        // a transposed (k x n) times the n x m output gradient gives the k x m gradient of b.
        runtime::gemm(b->grad, a->value, runtime::Trans::Yes, out->grad, runtime::Trans::No, /*accumulate=*/true);
    }
}

}  // namespace tarvic::autograd::ops
