#pragma once
// The one dense storage type of the engine: row-major float32 with run-time shape.
#include <Eigen/Core>

namespace tarvic {

using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowVector = Eigen::Matrix<float, 1, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixMap = Eigen::Map<Matrix>;
using ConstMatrixMap = Eigen::Map<const Matrix>;

// Resizes `m` to rows x cols, keeping the buffer when the element count is unchanged.
// A new buffer is built before the old one is released: Eigen's own resize frees first, so a
// failed allocation would leave the matrix pointing at freed memory.
inline void resize_keep_storage(Matrix& m, Eigen::Index rows, Eigen::Index cols) {
    if (m.rows() == rows && m.cols() == cols) return;
    if (m.size() == rows * cols) {
        m.resize(rows, cols);
        return;
    }
    Matrix fresh(rows, cols);
    m.swap(fresh);
}

}  // namespace tarvic
