#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace tarvic::autograd {

// Tensor arena and op replay log in one. Tensors are recycled by position from pass to pass
// and never move (a deque grows by blocks), so recorded ops can hold raw pointers into it.
// A shared-owned tape (Python's, JITGraph's) can be found from its active pointer, so that the
// bindings can tie the tensors they hand out during a pass to the tape's lifetime.
class Tape : public std::enable_shared_from_this<Tape> {
public:
    explicit Tape(bool record = true);
    ~Tape();
    Tape(const Tape&) = delete;
    Tape& operator=(const Tape&) = delete;

    Tensor* alloc_tensor(int rows, int cols, bool requires_grad);
    Tensor* push_tensor(const Matrix& data, bool requires_grad);
    void record_op(std::shared_ptr<Op> op);
    // Keeps an object alive until the tape is reset or destroyed: the layers whose tensors the
    // recorded ops point into, and results whose storage the tape does not own.
    void keep_alive(std::shared_ptr<const void> owner);
    // Whether `tensor` is one of this tape's own slots (any pass, not only the current one).
    bool owns(const Tensor* tensor) const;

    void replay_forward();
    void replay_backward();
    void backward() { replay_backward(); }
    void zero_grad();
    void reset();

    std::size_t op_count() const { return ops_.size(); }
    std::size_t arena_size() const { return arena_.size(); }
    // Bytes held by the arena's values and gradients.
    std::size_t storage_bytes() const;

    // The calling thread's active tape; throws "No active tape context." when none is set.
    static Tape& active();
    static Tape* active_or_null();

    bool record_ops;

private:
    friend class TapeScope;
    void release_ops();

    std::deque<Tensor> arena_;
    std::uint64_t cursor_ = 0;
    std::vector<std::shared_ptr<Op>> ops_;
    std::vector<std::shared_ptr<const void>> owners_;
};

// Installs a tape as the thread's active tape for the guard's lifetime, restoring the
// previous one (possibly none) on exit, also on exceptions.
class TapeScope {
public:
    explicit TapeScope(Tape& tape);
    ~TapeScope();
    TapeScope(const TapeScope&) = delete;
    TapeScope& operator=(const TapeScope&) = delete;

private:
    Tape* previous_;
};

}  // namespace tarvic::autograd
