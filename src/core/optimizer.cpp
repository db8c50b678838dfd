/*
 * Provides the optimizers behind the training step: a base with a checked learning rate, a
 * parameter list and stateless checkpoint hooks, plain SGD, and Adam with per-parameter moment
 * buffers. The updates split each parameter into element blocks and run the runtime's sgd or adam
 * kernel on each block. Adam sizes its moments from the parameters in set_parameters, so that call
 * must come before step, step_with_l2 or read_state. Checkpoint loading has two phases: read_state
 * validates a stream into a separate OptimizerState without touching the optimizer, and only
 * apply_state moves it in. A read that throws therefore leaves the live moments as they were.
 */
#include "core/optimizer.h"

#include <cmath>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>

#include "runtime/kernel_loader.h"
#include "runtime/parallel.h"
#include "core/binary_io.h"
#include "core/format.h"

namespace tarvic::core {

Optimizer::Optimizer(float learning_rate) : learning_rate_(learning_rate) {
    // The negated test also refuses NaN, because NaN fails every comparison. Zero is accepted.
    if (!(std::isfinite(learning_rate) && learning_rate >= 0.0f))
        throw std::invalid_argument("learning_rate must be finite and not negative, got " +
                                    format_float(learning_rate));
}

void Optimizer::set_parameters(const ParameterList& list) {
    // The list is not copied when the optimizer is handed its own params list.
    if (&list != &params) params = list;
}

void Optimizer::save_state(std::ostream&) const {}

// The base keeps no state, so it reads nothing from the stream and returns an empty state.
std::unique_ptr<OptimizerState> Optimizer::read_state(std::istream&, const std::string&) const {
    return std::make_unique<OptimizerState>();
}

void Optimizer::apply_state(std::unique_ptr<OptimizerState>) {}

std::unique_ptr<OptimizerState> SGD::read_state(std::istream& in,
                                                const std::string& source) const {
    BinaryReader reader(in, source);
    // SGD saves no bytes, so any bytes left in the stream mean it holds Adam's moments.
    if (reader.remaining() != 0)
        throw std::runtime_error("Optimizer state " + source + " holds " +
                                 std::to_string(reader.remaining()) +
                                 " bytes of moment estimates, as Adam saves them, but the "
                                 "optimizer is SGD, which keeps none");
    return Optimizer::read_state(in, source);
}

namespace {
// A gradient read alongside a value must cover the value's elements.
bool has_matching_grad(const Tensor& t) {
    // The shapes are compared, not only the sizes: a 2 x 3 gradient for a 3 x 2 value is refused,
    // although both hold 6 floats.
    return t.grad.rows() == t.value.rows() && t.grad.cols() == t.value.cols();
}

void require_matching_grad(const Tensor& t, const char* optimizer) {
    if (!has_matching_grad(t))
        throw std::runtime_error(std::string(optimizer) +
                                 ": a parameter's gradient does not have its value's shape");
}
}  // namespace

void SGD::step() {
    const float lr = get_learning_rate();
    for (const TensorRef& p : params) {
        // Frozen tensors are skipped before the gradient check, so their gradient buffers can have
        // any shape.
        if (!p->requires_grad) continue;
        require_matching_grad(*p, "SGD");
        float* w = p->value.data();
        const float* g = p->grad.data();
        const auto& kernel = runtime::kernels();
        // Each block updates its own range of w from the same range of g. The shape check above
        // guarantees that g covers every index.
        runtime::for_element_blocks(p->value.size(), [&](Eigen::Index begin, Eigen::Index end) {
            kernel.sgd(w + begin, g + begin, end - begin, lr);
        });
    }
}

void Adam::set_parameters(const ParameterList& list) {
    Optimizer::set_parameters(list);
    // Setting the parameters discards all Adam history: the moments restart at zero and the step
    // count restarts at 0.
    first_moments_.clear();
    second_moments_.clear();
    step_count_ = 0;
    first_moments_.reserve(params.size());
    second_moments_.reserve(params.size());
    for (const TensorRef& p : params) {
        // Each moment matches its parameter's shape and shares its index in params.
        first_moments_.push_back(Matrix::Zero(p->value.rows(), p->value.cols()));
        second_moments_.push_back(Matrix::Zero(p->value.rows(), p->value.cols()));
    }
}

Adam::StepConstants Adam::begin_step() {
    // The counter saturates instead of overflowing; the bias terms are 1 to float precision
    // long before that.
    if (step_count_ < std::numeric_limits<std::int32_t>::max()) ++step_count_;
    // The first step uses t = 1, so the bias terms are never zero. With beta1 = 0.9, c1 is 0.1 at
    // t = 1 and 0.19 at t = 2.
    const int t = step_count_;
    const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), t));
    const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), t));
    // The second bias term is passed as its reciprocal, 1 / c2, computed once here for every
    // element.
    return {get_learning_rate(), beta1, beta2, epsilon, c1, 1.0f / c2};
}

bool Adam::moments_match(std::size_t i) const {
    const auto& value = params[i]->value;
    const Matrix& m = first_moments_[i];
    const Matrix& v = second_moments_[i];
    // Both moments must have the parameter's shape; the second moment is compared through the
    // first.
    return m.rows() == value.rows() && m.cols() == value.cols() && v.rows() == m.rows() &&
           v.cols() == m.cols();
}

bool Adam::ready_for_update(std::size_t i) const {
    const Tensor* p = params[i].get();
    // Frozen or empty parameters are skipped unchecked. Any other parameter with a mismatched
    // gradient or moment throws, so the kernel never reads outside a buffer.
    if (!p->requires_grad || p->value.size() == 0) return false;
    require_matching_grad(*p, "Adam");
    if (!moments_match(i))
        throw std::runtime_error("Adam: moment " + std::to_string(i) +
                                 " does not match its parameter's shape");
    return true;
}

void Adam::update_range(std::size_t i, const StepConstants& k, Eigen::Index begin,
                        Eigen::Index end) {
    // begin and end index the value, the gradient and both moments at the same offsets. This holds
    // because all four were confirmed to have one shape.
    runtime::kernels().adam(params[i]->value.data() + begin, params[i]->grad.data() + begin,
                             first_moments_[i].data() + begin, second_moments_[i].data() + begin,
                             end - begin, k);
}

void Adam::step() {
    // The step count advances once per call, even when every parameter is skipped.
    const StepConstants k = begin_step();
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!ready_for_update(i)) continue;
        runtime::for_element_blocks(params[i]->value.size(),
                                     [&](Eigen::Index begin, Eigen::Index end) {
                                         update_range(i, k, begin, end);
                                     });
    }
}

float Adam::step_with_l2(const L2Regularizer& l2) {
    // Everything either pass could refuse is checked first, so a refusal comes from the
    // separate passes, with their messages and their partial effects.
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Tensor* p = params[i].get();
        if (!p->requires_grad) continue;
        if (!has_matching_grad(*p) || !moments_match(i)) {
            const float penalty = l2.apply(params);
            step();
            return penalty;
        }
    }
    // The fused path also advances the step count exactly once.
    const StepConstants k = begin_step();
    float penalty = 0.0f;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!params[i]->requires_grad) continue;
        // The running penalty is threaded through each parameter's decay call. The Adam update for
        // each element range is passed in, so it runs inside the same sweep.
        penalty = l2.decay(*params[i], penalty, [&](Eigen::Index begin, Eigen::Index end) {
            update_range(i, k, begin, end);
        });
    }
    return penalty;
}

// Layout, in native byte order: an int32 step count and a uint64 moment count. Then each first
// moment as int64 rows, int64 cols and its floats. Then the second moments' floats alone, since
// each shares its first moment's shape.
void Adam::save_state(std::ostream& out) const {
    auto put = [&out](const void* data, std::size_t size) {
        // Zero-size moments write nothing.
        if (size) out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    };
    const std::int32_t steps = step_count_;
    const std::uint64_t count = first_moments_.size();
    put(&steps, sizeof steps);
    put(&count, sizeof count);
    for (const Matrix& m : first_moments_) {
        const std::int64_t rows = m.rows(), cols = m.cols();
        put(&rows, sizeof rows);
        put(&cols, sizeof cols);
        put(m.data(), sizeof(float) * static_cast<std::size_t>(m.size()));
    }
    for (const Matrix& v : second_moments_)
        put(v.data(), sizeof(float) * static_cast<std::size_t>(v.size()));
}

namespace {
struct AdamState : OptimizerState {
    std::int32_t steps = 0;
    std::vector<Matrix> first, second;
};
}  // namespace

std::unique_ptr<OptimizerState> Adam::read_state(std::istream& in,
                                                 const std::string& source) const {
    BinaryReader reader(in, source);
    // An empty stream is what SGD saves.
    if (reader.remaining() == 0)
        throw std::runtime_error("Optimizer state " + source +
                                 " is empty, as SGD saves it, but the optimizer is Adam");
    auto state = std::make_unique<AdamState>();
    state->steps = reader.read_i32("step count");
    if (state->steps < 0) reader.fail("negative step count " + std::to_string(state->steps));
    // Every step adds one: a saved count at the top of the range can only come from damage.
    if (state->steps == INT32_MAX)
        reader.fail("step count " + std::to_string(state->steps) +
                    " leaves no room for another step");
    const std::uint64_t count = reader.read_u64("moment count");
    // The saved count must equal the current parameter count: 4 moments against 3 parameters
    // throws.
    if (count != params.size()) {
        std::string message = "Optimizer state " + source + " holds " + std::to_string(count) +
                              " moments but the optimizer has " +
                              std::to_string(params.size()) + " parameters";
        if (params.empty())
            message += " (the graph was never traced: load a checkpoint after trace_batch)";
        throw std::runtime_error(message);
    }
    state->first.resize(count);
    state->second.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::int64_t rows = reader.read_i64("moment rows");
        const std::int64_t cols = reader.read_i64("moment cols");
        // Each saved shape is compared with the live parameter's before any of its floats are
        // read.
        const auto& value = params[i]->value;
        if (rows != value.rows() || cols != value.cols())
            throw std::runtime_error(
                "Optimizer state " + source + ": moment " + std::to_string(i) + " has shape (" +
                std::to_string(rows) + ", " + std::to_string(cols) + ") but its parameter has (" +
                std::to_string(value.rows()) + ", " + std::to_string(value.cols()) + ")");
        // The float count comes from the reader's checked count, and the byte length read is
        // derived from it.
        const std::uint64_t values = reader.checked_float_count(rows, cols, "first moment");
        state->first[i].resize(rows, cols);
        reader.read_bytes(state->first[i].data(), values * sizeof(float), "first moment values");
    }
    // The second moments carry no stored shape; each takes its first moment's shape.
    for (std::uint64_t i = 0; i < count; ++i) {
        Matrix& first = state->first[i];
        const std::uint64_t values =
            reader.checked_float_count(first.rows(), first.cols(), "second moment");
        state->second[i].resize(first.rows(), first.cols());
        reader.read_bytes(state->second[i].data(), values * sizeof(float),
                          "second moment values");
    }
    return state;
}

void Adam::apply_state(std::unique_ptr<OptimizerState> state) {
    // A reference dynamic_cast throws std::bad_cast when the state did not come from
    // Adam::read_state, for example the base's empty state.
    auto& adam = dynamic_cast<AdamState&>(*state);
    first_moments_ = std::move(adam.first);
    second_moments_ = std::move(adam.second);
    // The step count is restored with the moments, so bias correction resumes from the saved step.
    step_count_ = adam.steps;
}

}  // namespace tarvic::core
