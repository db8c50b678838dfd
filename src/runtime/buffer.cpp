/*
 * Implements the storage rules of MatrixBuffer. Growth goes through resize or own_values, and each
 * builds the new block before retiring or freeing the old one, so a failed allocation changes
 * nothing. A block is retired into retired_ only when a view was taken of it, and an unexposed one
 * is freed as soon as it is replaced. rebind re-points the Eigen map after every change of pointer
 * or shape, and bytes_held adds the current capacity to every retired one.
 */
#include "runtime/buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace tarvic {

namespace {
// Aligned for the widest vector loads, as Eigen aligns its own matrices.
constexpr std::size_t kAlignment = 64;
}  // namespace

void MatrixBuffer::Free::operator()(float* p) const noexcept { std::free(p); }

MatrixBuffer::Storage MatrixBuffer::allocate(Eigen::Index elements) {
    // Half of what size_t can count in floats, so neither the byte count nor its round-up to 64
    // below can overflow.
    constexpr auto max_elements =
        static_cast<Eigen::Index>(std::numeric_limits<std::size_t>::max() / sizeof(float) / 2);
    if (elements < 0 || elements > max_elements) throw std::bad_alloc();
    std::size_t bytes = static_cast<std::size_t>(elements) * sizeof(float);
    // aligned_alloc takes a size that is a whole multiple of the alignment: 10 floats are 40
    // bytes, requested as 64.
    bytes = (bytes + kAlignment - 1) / kAlignment * kAlignment;
    // An empty matrix still gets one 64-byte block rather than a zero-byte request.
    void* memory = std::aligned_alloc(kAlignment, bytes == 0 ? kAlignment : bytes);
    if (memory == nullptr) throw std::bad_alloc();
    return Storage(static_cast<float*>(memory));
}

void MatrixBuffer::resize(Eigen::Index rows, Eigen::Index cols) {
    if (borrowed_) own_values();
    // An unchanged shape keeps both buffer and contents. It comes after own_values so a borrowed
    // matrix still ends up in its own storage.
    if (rows == this->rows() && cols == this->cols()) return;
    if (rows < 0 || cols < 0) throw std::bad_alloc();
    // Refuses shapes whose element count would overflow Eigen::Index before rows * cols is formed.
    if (cols != 0 && rows > std::numeric_limits<Eigen::Index>::max() / cols) throw std::bad_alloc();
    const Eigen::Index elements = rows * cols;
    // A smaller or equal count reuses the buffer, so capacity_ only grows.
    if (elements > capacity_) {
        Storage fresh = allocate(elements);
        // The old block is freed only when no view has seen it; otherwise it lives on in retired_
        // until the MatrixBuffer dies.
        if (exposed_) {
            retired_.reserve(retired_.size() + 1);  // may throw: nothing has changed yet
            retired_.push_back({std::move(storage_), capacity_});
        }
        storage_ = std::move(fresh);
        capacity_ = elements;
        exposed_ = false;
    }
    rebind(storage_.get(), rows, cols);
}

// storage_ and capacity_ are left alone, so ending the borrow can reuse them.
void MatrixBuffer::borrow(const float* data, Eigen::Index rows, Eigen::Index cols) {
    // Only reads happen through the map while borrowing (see the class comment).
    rebind(const_cast<float*>(data), rows, cols);
    borrowed_ = true;
}

void MatrixBuffer::own_values() {
    const Eigen::Index rows = this->rows(), cols = this->cols(), elements = rows * cols;
    if (elements > capacity_) {
        Storage fresh = allocate(elements);  // may throw: still borrowing, nothing changed
        if (exposed_) {
            retired_.reserve(retired_.size() + 1);
            retired_.push_back({std::move(storage_), capacity_});
        }
        storage_ = std::move(fresh);
        capacity_ = elements;
        exposed_ = false;
    }
    // data() still points at the borrowed memory here, so the copy must precede the rebind below.
    if (elements != 0)
        std::memcpy(storage_.get(), data(), static_cast<std::size_t>(elements) * sizeof(float));
    borrowed_ = false;
    rebind(storage_.get(), rows, cols);
}

void MatrixBuffer::end_borrow(bool keep_values) {
    if (!borrowed_) return;
    if (keep_values) {
        try {
            own_values();
            return;
        } catch (...) {
            // The borrowed pointer must not survive a failed copy, so the matrix becomes empty
            // over its own storage before rethrowing.
            borrowed_ = false;
            rebind(storage_.get(), 0, 0);
            throw;
        }
    }
    borrowed_ = false;
    rebind(storage_.get(), 0, 0);
}

MatrixBuffer::MatrixBuffer(MatrixBuffer&& other) noexcept
    : Base(other.data(), other.rows(), other.cols()),
      storage_(std::move(other.storage_)),
      capacity_(other.capacity_),
      exposed_(other.exposed_),
      borrowed_(other.borrowed_),
      retired_(std::move(other.retired_)) {
    other.capacity_ = 0;
    other.exposed_ = false;
    other.borrowed_ = false;
    other.retired_.clear();
    // Leaves the source as an empty map with no storage, usable and destructible.
    other.rebind(nullptr, 0, 0);
}

MatrixBuffer& MatrixBuffer::operator=(const MatrixBuffer& other) {
    if (this == &other) return *this;
    // Resizing first may keep this buffer, so the copy needs no allocation when it fits.
    resize(other.rows(), other.cols());
    if (other.size() != 0)
        std::memcpy(data(), other.data(), static_cast<std::size_t>(other.size()) * sizeof(float));
    return *this;
}

MatrixBuffer& MatrixBuffer::operator=(MatrixBuffer&& other) {
    if (this == &other) return *this;
    // Buffers that views may still point into stay with this matrix.
    retired_.reserve(retired_.size() + other.retired_.size() + 1);  // the only step that throws
    // Unexposed current storage is freed by the move below; the source's retired blocks join this
    // matrix's, since views of them may remain.
    if (exposed_ && storage_) retired_.push_back({std::move(storage_), capacity_});
    for (Retired& old : other.retired_) retired_.push_back(std::move(old));
    other.retired_.clear();
    storage_ = std::move(other.storage_);
    capacity_ = other.capacity_;
    exposed_ = other.exposed_;
    borrowed_ = other.borrowed_;
    // Takes the source's pointer as it stands, borrowed memory included, together with its
    // borrowed_ flag.
    rebind(other.data(), other.rows(), other.cols());
    other.capacity_ = 0;
    other.exposed_ = false;
    other.borrowed_ = false;
    other.rebind(nullptr, 0, 0);
    return *this;
}

// Counts elements, not padding: capacity 100 plus a retired 50 gives 600 bytes.
std::size_t MatrixBuffer::bytes_held() const {
    Eigen::Index elements = capacity_;
    for (const Retired& old : retired_) elements += old.capacity;
    return static_cast<std::size_t>(elements) * sizeof(float);
}

}  // namespace tarvic
