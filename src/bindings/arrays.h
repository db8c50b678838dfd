#pragma once
// Engine results as NumPy arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "runtime/buffer.h"

namespace crv_bindings {

// A NumPy array that owns `matrix`'s storage (freed with the array): the caller gets the
// result without a copy.
inline pybind11::array_t<float> owning_array(tarvic::MatrixBuffer&& matrix) {
    namespace py = pybind11;
    const py::ssize_t rows = matrix.rows(), cols = matrix.cols();
    if (matrix.size() == 0) return py::array_t<float>({rows, cols});
    auto owner = std::make_unique<tarvic::MatrixBuffer>(std::move(matrix));
    float* data = owner->data();
    py::capsule base(owner.get(), [](void* p) { delete static_cast<tarvic::MatrixBuffer*>(p); });
    owner.release();
    return py::array_t<float>({rows, cols},
                              {cols * py::ssize_t(sizeof(float)), py::ssize_t(sizeof(float))},
                              data, base);
}

}  // namespace crv_bindings
