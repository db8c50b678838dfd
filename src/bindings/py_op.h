#pragma once
// Trampoline that lets Python subclasses of Op be recorded and replayed like native ops.
// Each call takes the interpreter lock itself, so native replays may run without it.
#include <pybind11/pybind11.h>

#include "autograd/op.h"

namespace crv_bindings {

class PyOp : public tarvic::autograd::Op {
public:
    using Op::Op;
    void forward() override { PYBIND11_OVERRIDE_PURE(void, tarvic::autograd::Op, forward, ); }
    void backward() override { PYBIND11_OVERRIDE_PURE(void, tarvic::autograd::Op, backward, ); }
};

}  // namespace crv_bindings
