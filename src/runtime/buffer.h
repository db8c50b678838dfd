#pragma once
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "runtime/matrix.h"

namespace tarvic {

// The storage of a tensor's value or gradient: a dense row-major float32 matrix used like an
// Eigen matrix (it is a map over a buffer of its own), with two rules that keep NumPy views of
// it safe:
// - the buffer only grows: a smaller shape reuses it, so a batch shorter than the last one
//   reallocates nothing and a view taken earlier still describes the tensor's memory;
// - a buffer that a view was taken of is never freed before the MatrixBuffer: growing retires
//   it instead, so a view kept past a growth goes stale but never points at freed memory.
//
// A MatrixBuffer may also borrow memory it does not own (a caller's input array, for one call
// of predict). It never writes borrowed memory: every change of shape or contents through the
// MatrixBuffer, and every view taken of it, first copies the borrowed values into storage of its
// own. Code that writes through the Eigen interface directly (ops write their outputs and
// gradients) must not be handed a borrowing buffer; only input values borrow.
class MatrixBuffer : public Eigen::Map<Matrix> {
public:
    using Base = Eigen::Map<Matrix>;

    MatrixBuffer() noexcept : Base(nullptr, 0, 0) {}
    // Contents unspecified.
    MatrixBuffer(Eigen::Index rows, Eigen::Index cols) : MatrixBuffer() { resize(rows, cols); }
    template <typename Derived>
    MatrixBuffer(const Eigen::DenseBase<Derived>& other) : MatrixBuffer() {
        *this = other;
    }
    MatrixBuffer(const MatrixBuffer& other) : MatrixBuffer() { *this = other; }
    MatrixBuffer(MatrixBuffer&& other) noexcept;

    MatrixBuffer& operator=(const MatrixBuffer& other);
    MatrixBuffer& operator=(MatrixBuffer&& other);
    // Takes the other matrix's shape, then its values. The right side must not read this
    // buffer when the shape changes (no expression here does).
    template <typename Derived>
    MatrixBuffer& operator=(const Eigen::DenseBase<Derived>& other) {
        resize(other.rows(), other.cols());
        Base::operator=(other);
        return *this;
    }

    // Gives the matrix rows x cols, keeping the buffer when it is large enough. Contents are
    // unspecified afterwards unless the element count is unchanged. A failed allocation
    // (std::bad_alloc) leaves the matrix exactly as it was.
    void resize(Eigen::Index rows, Eigen::Index cols);
    // Marks the current buffer as seen by a view, so that growing keeps it. A borrowing matrix
    // first takes a copy of its own (views always show the matrix's own storage).
    void expose() {
        if (borrowed_) own_values();
        exposed_ = true;
    }
    // Maps rows x cols contiguous row-major floats at `data`, which must stay valid and
    // unchanged until the borrow ends. Keeps the matrix's own storage for later.
    void borrow(const float* data, Eigen::Index rows, Eigen::Index cols);
    bool borrowed() const { return borrowed_; }
    // Ends a borrow: with `keep_values`, the matrix keeps the borrowed values in its own
    // storage (std::bad_alloc when that cannot be had; the borrow has ended all the same, as
    // an empty matrix); otherwise it becomes empty. Nothing happens when not borrowing.
    void end_borrow(bool keep_values);
    bool exposed() const { return exposed_; }
    // Bytes allocated, retired buffers included.
    std::size_t bytes_held() const;

private:
    struct Free {
        void operator()(float* p) const noexcept;
    };
    using Storage = std::unique_ptr<float[], Free>;
    static Storage allocate(Eigen::Index elements);
    // Copies borrowed values into the matrix's own storage and stops borrowing.
    void own_values();
    void rebind(float* data, Eigen::Index rows, Eigen::Index cols) {
        new (static_cast<Base*>(this)) Base(data, rows, cols);
    }

    Storage storage_;
    Eigen::Index capacity_ = 0;
    bool exposed_ = false;
    bool borrowed_ = false;
    struct Retired {
        Storage storage;
        Eigen::Index capacity;
    };
    std::vector<Retired> retired_;
};

// The one name for "reshape, keeping the storage where it fits" on both storage types.
inline void resize_keep_storage(MatrixBuffer& m, Eigen::Index rows, Eigen::Index cols) {
    m.resize(rows, cols);
}

}  // namespace tarvic
