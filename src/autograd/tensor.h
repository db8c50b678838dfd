#pragma once
#include "runtime/buffer.h"
#include "autograd/ownership.h"

namespace tarvic::autograd {

// What each row of a tensor holds, when it is an image: `channels` planes of height x width
// values, plane by plane, row by row (channels-first). Plain features have channels == 0. Set by
// the layers that make images (convolution, pooling) and carried through the layers that keep
// their input's shape, so that a layer can take its geometry from its input.
struct ImageShape {
    int channels = 0, height = 0, width = 0;

    bool is_image() const { return channels > 0; }
    long long size() const { return static_cast<long long>(channels) * height * width; }
    bool operator==(const ImageShape& other) const {
        return channels == other.channels && height == other.height && width == other.width;
    }
};

// A forward value and, when it takes part in differentiation, a gradient of the same shape.
// Owned by a tape (transient tensors) or a layer (parameters), which `owner` names; see
// autograd/ownership.h.
struct Tensor {
    MatrixBuffer value;
    MatrixBuffer grad;
    bool requires_grad = false;
    TensorOwner* owner = nullptr;
    ImageShape image;

    Tensor(TensorOwner* owner_in, MatrixBuffer initial_value, bool needs_grad)
        : value(std::move(initial_value)), requires_grad(needs_grad), owner(owner_in) {
        if (requires_grad && (value.rows() != 0 || value.cols() != 0))
            grad = Matrix::Zero(value.rows(), value.cols());
    }
};

}  // namespace tarvic::autograd
