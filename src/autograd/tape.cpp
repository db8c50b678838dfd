#include "autograd/tape.h"

#include <stdexcept>
#include <string>

#include "runtime/parallel.h"

namespace tarvic::autograd {

namespace {
thread_local Tape* g_active_tape = nullptr;
constexpr std::size_t kReservedOps = 10000;
}  // namespace

Tape::Tape(bool record) : record_ops(record) { ops_.reserve(kReservedOps); }

Tape::~Tape() { release_ops(); }

void Tape::release_ops() {
    // Newest first, so an op never outlives what was recorded after it.
    while (!ops_.empty()) ops_.pop_back();
    retained_.clear();
}

Tensor* Tape::alloc_tensor(int rows, int cols, bool requires_grad) {
    if (rows < 0 || cols < 0)
        throw std::invalid_argument("alloc_tensor: rows and cols must be non-negative, got (" +
                                    std::to_string(rows) + ", " + std::to_string(cols) + ")");
    const bool flag = requires_grad && record_ops;
    if (cursor_ < arena_.size()) {
        Tensor& t = arena_[cursor_];
        resize_keep_storage(t.value, rows, cols);
        if (flag) {
            resize_keep_storage(t.grad, rows, cols);
            t.grad.setZero();
        }
        t.requires_grad = flag;  // set last: a failed resize leaves the slot's flag as it was
        t.image = ImageShape{};
        return &arena_[cursor_++];
    }
    arena_.emplace_back(this, MatrixBuffer(rows, cols), flag);
    return &arena_[cursor_++];
}

Tensor* Tape::push_tensor(const Eigen::Ref<const Matrix>& data, bool requires_grad) {
    if (data.rows() > INT32_MAX || data.cols() > INT32_MAX)
        throw std::invalid_argument("push_tensor: matrix dimensions exceed 32-bit limits");
    Tensor* t = alloc_tensor(static_cast<int>(data.rows()), static_cast<int>(data.cols()),
                             requires_grad);
    t->value = data;
    return t;
}

void Tape::record_op(std::shared_ptr<Op> op) {
    if (!op) throw std::invalid_argument("record_op: expected an Op, got None");
    if (record_ops) ops_.push_back(std::move(op));
}

void Tape::retain(TensorOwner& owner) {
    if (&owner == this) return;
    if (!retained_.empty() && retained_.back().get() == &owner) return;  // a layer's second op
    if (auto shared = owner.weak_from_this().lock()) retained_.push_back(std::move(shared));
}

std::size_t Tape::storage_bytes() const {
    std::size_t bytes = 0;
    for (const Tensor& slot : arena_) bytes += slot.value.bytes_held() + slot.grad.bytes_held();
    return bytes;
}

// The replays walk the log by index and hold each op while it runs: an op written in Python
// may record onto or reset this tape from inside its own call, which would invalidate
// iterators (a record beyond the reserved capacity reallocates the log) or release the op.
// Ops recorded during a replay are not visited by it; a reset ends it.
void Tape::replay_forward() {
    const std::size_t count = ops_.size();
    for (std::size_t i = 0; i < count && i < ops_.size(); ++i) {
        const std::shared_ptr<Op> op = ops_[i];
        op->forward();
    }
}

void Tape::replay_backward() {
    for (std::size_t i = ops_.size(); i > 0 && i <= ops_.size(); --i) {
        const std::shared_ptr<Op> op = ops_[i - 1];
        op->backward();
    }
}

void Tape::zero_grad() {
    for (Tensor& t : arena_)
        if (t.requires_grad) runtime::fill_zero(t.grad);
}

void Tape::reset() {
    release_ops();
    cursor_ = 0;
}

Tape& Tape::active() {
    if (g_active_tape == nullptr) throw std::runtime_error("No active tape context.");
    return *g_active_tape;
}

Tape* Tape::active_or_null() { return g_active_tape; }

TapeScope::TapeScope(Tape& tape) : previous_(g_active_tape) { g_active_tape = &tape; }

TapeScope::~TapeScope() { g_active_tape = previous_; }

}  // namespace tarvic::autograd
