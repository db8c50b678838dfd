#pragma once
#include "autograd/op.h"

namespace tarvic::autograd::ops {

// out = a * b.  a: n x k, b: k x m, out: n x m.
class MatMulOp final : public Op {
public:
    MatMulOp(Tensor* a, Tensor* b, Tensor* out) : a(a), b(b), out(out) {}
    void forward() override;
    void backward() override;

    Tensor* a;
    Tensor* b;
    Tensor* out;
};

}  // namespace tarvic::autograd::ops
