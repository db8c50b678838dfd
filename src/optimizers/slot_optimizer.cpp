/*
 * Carries out the shared work of slot optimizers. set_parameters gives each parameter zeroed slots
 * and restarts the step count. step advances the count, lets the subclass fix its constants
 * through begin_step, then sweeps each trainable parameter block by block through update, with
 * pointers offset into the value, gradient and slots. save_state writes the binary layout.
 * read_state parses and checks it into a SlotState without touching the optimizer, and apply_state
 * swaps that state in. Slots are indexed in the order set_parameters received the parameters, so
 * state is only meaningful against that same list.
 */
#include "optimizers/slot_optimizer.h"

#include <cstring>
#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "core/binary_io.h"
#include "runtime/parallel.h"

namespace tarvic::optimizers {

namespace {
std::array<char, 4> tag_of(const char* kind) {
    std::array<char, 4> tag{};
    // Copies exactly four bytes with no terminator, so `kind` must have at least four characters,
    // such as "ADMW".
    std::memcpy(tag.data(), kind, 4);
    return tag;
}

// Holds a checkpoint that is parsed and checked but not yet applied, passed from read_state to
// apply_state.
struct SlotState : core::OptimizerState {
    std::int32_t steps = 0;
    std::vector<std::vector<Matrix>> slots;
};
}  // namespace

SlotOptimizer::SlotOptimizer(float learning_rate, const char* kind, const char* name, int slots)
    : Optimizer(learning_rate), name(name), kind_(tag_of(kind)), slot_count_(slots),
      slots_(static_cast<std::size_t>(slots)) {}

void SlotOptimizer::set_parameters(const ParameterList& list) {
    Optimizer::set_parameters(list);
    // A new parameter list restarts t at 1, so subclasses using bias corrections start again as if
    // untrained.
    step_count_ = 0;
    for (auto& slot : slots_) {
        slot.clear();
        for (const core::TensorRef& p : params)
            slot.push_back(Matrix::Zero(p->value.rows(), p->value.cols()));
    }
}

void SlotOptimizer::step() {
    // The counter saturates instead of overflowing.
    if (step_count_ < std::numeric_limits<std::int32_t>::max()) ++step_count_;
    // Called once per step, before any block, so all blocks of all parameters share the same
    // constants. The count advances even when every parameter is skipped.
    begin_step(step_count_);
    for (std::size_t i = 0; i < params.size(); ++i) {
        autograd::Tensor& p = *params[i];
        // Frozen or empty parameters are skipped, and their slots stay as they were.
        if (!p.requires_grad || p.value.size() == 0) continue;
        if (p.grad.rows() != p.value.rows() || p.grad.cols() != p.value.cols())
            throw std::runtime_error(name + ": a parameter's gradient does not have its value's "
                                            "shape");
        // Entries at slot_count_ and beyond stay null. For example, with two slots, slots[2] is
        // nullptr.
        Slots slot{};
        for (int k = 0; k < slot_count_; ++k) {
            Matrix& s = slots_[k][i];
            if (s.rows() != p.value.rows() || s.cols() != p.value.cols())
                throw std::runtime_error(name + ": the state of parameter " + std::to_string(i) +
                                         " does not match its shape");
            slot[k] = s.data();
        }
        float* w = p.value.data();
        const float* g = p.grad.data();
        // Each block gets w, g and every slot offset by `begin`, so update sees elements [0, end -
        // begin) of its own block. update therefore has to treat each element on its own.
        runtime::for_element_blocks(p.value.size(), [&](Eigen::Index begin, Eigen::Index end) {
            Slots part{};
            for (int k = 0; k < slot_count_; ++k) part[k] = slot[k] + begin;
            update(w + begin, g + begin, part, end - begin);
        });
    }
}

void SlotOptimizer::save_state(std::ostream& out) const {
    auto put = [&out](const void* data, std::size_t size) {
        // Zero-size writes are skipped, so empty parameters add only their shape.
        if (size) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    };
    const std::int32_t steps = step_count_;
    const std::uint64_t count = params.size();
    const std::uint32_t slots = static_cast<std::uint32_t>(slot_count_);
    put(kind_.data(), kind_.size());
    put(&steps, sizeof steps);
    put(&count, sizeof count);
    put(&slots, sizeof slots);
    for (const auto& slot : slots_)
        for (const Matrix& m : slot) {
            const std::int64_t rows = m.rows(), cols = m.cols();
            put(&rows, sizeof rows);
            put(&cols, sizeof cols);
            // Values are written in Eigen's storage order through data(), and read_state fills
            // data() in the same order.
            put(m.data(), sizeof(float) * static_cast<std::size_t>(m.size()));
        }
}

std::unique_ptr<core::OptimizerState> SlotOptimizer::read_state(std::istream& in,
                                                                const std::string& source) const {
    core::BinaryReader reader(in, source);
    const std::string prefix = "Optimizer state " + source;
    // An empty stream gets its own message, because the optimizer without momentum saves empty
    // state.
    if (reader.remaining() == 0)
        throw std::runtime_error(prefix + " is empty, as SGD without momentum saves it, but the "
                                          "optimizer is " + name);
    std::array<char, 4> kind{};
    reader.read_bytes(kind.data(), kind.size(), "kind");
    // The tags separate variants as well: "RMSC" and "RMSP" differ, so centered and plain RMSprop
    // states are refused into each other, and likewise "SGDV" and "SGDM".
    if (kind != kind_)
        throw std::runtime_error(prefix + " is not the state of " + name + " (its kind is '" +
                                 std::string(kind.begin(), kind.end()) + "', " + name +
                                 " saves '" + std::string(kind_.begin(), kind_.end()) + "')");
    auto state = std::make_unique<SlotState>();
    state->steps = reader.read_i32("step count");
    if (state->steps < 0) reader.fail("negative step count " + std::to_string(state->steps));
    // step saturates at INT32_MAX, so a saved count of that value is refused.
    if (state->steps == std::numeric_limits<std::int32_t>::max())
        reader.fail("step count " + std::to_string(state->steps) +
                    " leaves no room for another step");
    const std::uint64_t count = reader.read_u64("parameter count");
    // params comes from set_parameters, so the count only matches once the graph has handed this
    // optimizer its parameters.
    if (count != params.size()) {
        std::string message = prefix + " holds the state of " + std::to_string(count) +
                              " parameters but the optimizer has " + std::to_string(params.size());
        if (params.empty())
            message += " (the graph was never traced: load a checkpoint after trace_batch)";
        throw std::runtime_error(message);
    }
    std::uint32_t slots = 0;
    reader.read_bytes(&slots, sizeof slots, "slot count");
    if (slots != static_cast<std::uint32_t>(slot_count_))
        reader.fail("holds " + std::to_string(slots) + " state matrices per parameter, " + name +
                    " keeps " + std::to_string(slot_count_));
    state->slots.resize(slots);
    for (auto& slot : state->slots) {
        slot.resize(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::int64_t rows = reader.read_i64("state rows");
            const std::int64_t cols = reader.read_i64("state cols");
            const auto& value = params[i]->value;
            // The shape is checked against the current parameter before any values are read, so a
            // mismatch fails before the read size is worked out.
            if (rows != value.rows() || cols != value.cols())
                throw std::runtime_error(prefix + ": the state of parameter " + std::to_string(i) +
                                         " has shape (" + std::to_string(rows) + ", " +
                                         std::to_string(cols) + ") but the parameter has (" +
                                         std::to_string(value.rows()) + ", " +
                                         std::to_string(value.cols()) + ")");
            const std::uint64_t values = reader.checked_float_count(rows, cols, "state");
            slot[i].resize(rows, cols);
            reader.read_bytes(slot[i].data(), values * sizeof(float), "state values");
        }
    }
    // Trailing bytes are refused, so the stream must end exactly after the last slot.
    if (reader.remaining() != 0)
        reader.fail(std::to_string(reader.remaining()) + " bytes follow the state");
    // No member of the optimizer has changed yet. The state takes effect only when apply_state
    // runs.
    return state;
}

void SlotOptimizer::apply_state(std::unique_ptr<core::OptimizerState> state) {
    // Throws std::bad_cast if the state did not come from a SlotOptimizer's read_state. The slots
    // and the step count are replaced together.
    auto& saved = dynamic_cast<SlotState&>(*state);
    slots_ = std::move(saved.slots);
    step_count_ = saved.steps;
}

}  // namespace tarvic::optimizers
