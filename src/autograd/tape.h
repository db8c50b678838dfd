#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "autograd/op.h"
#include "autograd/ownership.h"
#include "autograd/tensor.h"

namespace tarvic::autograd {

// Tensor arena and op replay log in one. Tensors are recycled by position from pass to pass
// and never move (a deque grows by blocks), so recorded ops can hold raw pointers into it.
// The tape also keeps alive the other owners its ops point into (autograd/ownership.h).
class Tape : public TensorOwner {
public:
    explicit Tape(bool record = true);
    ~Tape() override;
    Tape(const Tape&) = delete;
    Tape& operator=(const Tape&) = delete;

    Tensor* alloc_tensor(int rows, int cols, bool requires_grad);
    Tensor* push_tensor(const Eigen::Ref<const Matrix>& data, bool requires_grad);
    void record_op(std::shared_ptr<Op> op);
    // Keeps `owner` alive until the tape is reset or destroyed (nothing happens for the tape
    // itself). Ops recorded on this tape may point into it.
    void retain(TensorOwner& owner);
    // The owners retained since the last reset, possibly with repeats.
    const std::vector<std::shared_ptr<TensorOwner>>& retained() const { return retained_; }

    void replay_forward();
    void replay_backward();
    void backward() { replay_backward(); }
    void zero_grad();
    void reset();

    std::size_t op_count() const { return ops_.size(); }
    std::size_t arena_size() const { return arena_.size(); }
    // Bytes held by the arena's values and gradients.
    std::size_t storage_bytes() const;
    std::string describe() const override { return "a Tape"; }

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
    std::vector<std::shared_ptr<TensorOwner>> retained_;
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
