// Learning-rate schedules applied after every batch by the graph they are set on
// (JITGraph.set_scheduler): the rate of batch s (counting from 0) is rate(s). Each sets the rate
// of its position when made and when its position is set (resuming sets it to the batches
// already trained), and ignores the per-epoch step().
//   WarmupCosine:  rate(s) = peak s / W for s < W; then, with u = (s - W) / (S - W) (at most 1),
//                  floor + (peak - floor) (1 + cos(pi u)) / 2.
//   OneCycle (PyTorch's OneCycleLR, cosine annealing, two phases): from peak / div up to peak
//                  over the first pct S - 1 steps, then down to peak / (div final_div) at S - 1.
// Past S steps both stay at their last rate.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "bindings/built.h"
#include "bindings/native_units.h"
#include "core/scheduler.h"
#include "optimizers/optimizer_binding.h"

namespace tarvic::optimizers {

// Keeps a batch counter and pushes rate(position) into the optimizer each time the counter is set.
// total_steps must be at least 1.
class BatchSchedule : public core::Scheduler {
public:
    BatchSchedule(std::shared_ptr<core::Optimizer> optimizer, std::int64_t total_steps,
                  const char* name)
        : Scheduler(std::move(optimizer)), total_steps(total_steps) {
        if (total_steps < 1)
            throw std::invalid_argument(std::string(name) + ": total_steps must be at least 1, "
                                        "got " + std::to_string(total_steps));
    }
    // The per-epoch step does nothing, so only batch_step moves the schedule.
    void step() override {}
    // After batch s has trained at rate(s), this stores s + 1 and sets rate(s + 1) for the next
    // batch.
    void batch_step() override { set_position(position_.load() + 1); }
    std::int64_t position() const { return position_.load(); }
    void set_position(std::int64_t position) {
        if (position < 0)
            throw std::invalid_argument("a schedule's position cannot be negative, got " +
                                        std::to_string(position));
        position_.store(position);
        // The position is stored as given but clamped to total_steps before rate is asked. For
        // example, with total_steps 100, position 250 sets rate(100). The double rate is narrowed
        // to float for the optimizer.
        optimizer->set_learning_rate(static_cast<float>(rate(std::min(position, total_steps))));
    }
    // Defined by each schedule. Python's `rate` calls it directly, without the clamp that
    // set_position applies.
    virtual double rate(std::int64_t step) const = 0;

    const std::int64_t total_steps;

private:
    std::atomic<std::int64_t> position_{0};
};

class WarmupCosine final : public BatchSchedule {
public:
    // peak is checked first because it is declared first. floor must then lie in the closed range
    // [0, peak], checked against the constructor's peak argument.
    WarmupCosine(std::shared_ptr<core::Optimizer> optimizer, float peak, std::int64_t total_steps,
                 std::int64_t warmup_steps, float floor)
        : BatchSchedule(std::move(optimizer), total_steps, "WarmupCosine"),
          peak(checked_positive("WarmupCosine", "peak", peak)), warmup_steps(warmup_steps),
          floor(checked("WarmupCosine", "floor", floor, 0.0f, peak, false)) {
        // Keeping warmup_steps below total_steps makes the cosine span total_steps - warmup_steps
        // at least 1, so u never divides by zero.
        if (warmup_steps < 0 || warmup_steps >= total_steps)
            throw std::invalid_argument("WarmupCosine: warmup_steps must be in [0, total_steps), "
                                        "got " + std::to_string(warmup_steps));
        // Sets the optimizer's rate for batch 0 at once. That is 0 when warmup_steps > 0. With no
        // warm-up it is peak, since u = 0 gives cos 0 = 1.
        set_position(0);
    }
    double rate(std::int64_t s) const override {
        // Reached only when warmup_steps > 0. For example, peak 0.1, W = 10 and s = 5 give 0.05.
        if (s < warmup_steps) return static_cast<double>(peak) * s / warmup_steps;
        const double u = std::min(1.0, static_cast<double>(s - warmup_steps) /
                                           static_cast<double>(total_steps - warmup_steps));
        // With total 110, W = 10 and s = 60: u = 0.5 and cos(pi / 2) = 0, giving floor + (peak -
        // floor) / 2. At s = 110, u = 1 and the rate is floor.
        return floor + (static_cast<double>(peak) - floor) * 0.5 * (1.0 + std::cos(M_PI * u));
    }

    const float peak;
    const std::int64_t warmup_steps;
    const float floor;
};

class OneCycle final : public BatchSchedule {
public:
    OneCycle(std::shared_ptr<core::Optimizer> optimizer, float peak, std::int64_t total_steps,
             float pct_start, float div_factor, float final_div_factor)
        : BatchSchedule(std::move(optimizer), total_steps, "OneCycle"),
          peak(checked_positive("OneCycle", "peak", peak)),
          pct_start(checked("OneCycle", "pct_start", pct_start, 0.0f, 1.0f, false)),
          div_factor(checked_positive("OneCycle", "div_factor", div_factor)),
          final_div_factor(checked_positive("OneCycle", "final_div_factor", final_div_factor)) {
        // The rate of batch 0 is rate(0) = peak / div_factor, because anneal at pct 0 returns its
        // `from`.
        set_position(0);
    }
    // Example: peak 0.1, total_steps 100, pct_start 0.3, div 25, final_div 1e4. Then initial =
    // 0.004, last = 4e-7, rise_end = 29 and end = 99. Step 0 gives 0.004, step 29 gives 0.1 (cos
    // pi = -1), and step 99 gives 4e-7.
    double rate(std::int64_t s) const override {
        const double initial = static_cast<double>(peak) / div_factor;
        const double last = initial / final_div_factor;
        // Can be 0 or negative when pct_start * total_steps <= 1. If it is 0, step 0 takes the `:
        // 1.0` branch and gets peak. If pct_start is 0, rise_end = -1, so every step is in the
        // falling phase.
        const double rise_end = static_cast<double>(pct_start) * total_steps - 1.0;
        const double end = static_cast<double>(total_steps) - 1.0;
        // Clamping to end keeps every later step at `last`.
        const double step = std::min(static_cast<double>(s), end);
        // Cosine curve from `from` at pct 0 to `to` at pct 1.
        auto anneal = [](double from, double to, double pct) {
            return to + (from - to) / 2.0 * (std::cos(M_PI * pct) + 1.0);
        };
        if (step <= rise_end) return anneal(initial, peak, rise_end > 0 ? step / rise_end : 1.0);
        const double span = end - rise_end;
        // With pct_start 1, rise_end equals end, and the clamped step always stays in the rising
        // phase.
        return anneal(peak, last, span > 0 ? (step - rise_end) / span : 1.0);
    }

    const float peak, pct_start, div_factor, final_div_factor;
};

}  // namespace tarvic::optimizers

namespace {

void bind(pybind11::module_& m) {
    using namespace tarvic::optimizers;
    using crv_bindings::Held;
    namespace py = pybind11;
    py::class_<BatchSchedule, tarvic::core::Scheduler, std::shared_ptr<BatchSchedule>>(
        m, "BatchSchedule", R"doc(
A learning-rate schedule applied after every batch by the graph it is set on.
)doc")
        .def_property(
            "position", &BatchSchedule::position,
            [](BatchSchedule& self, std::int64_t position) {
                // The claim check runs before set_position, so the position and the optimizer's
                // rate are only changed after it returns.
                self.claim().require_free("BatchSchedule.position", "the schedule");
                self.set_position(position);
            },
            "Batches trained so far; setting it sets the rate of that batch.")
        .def_readonly("total_steps", &BatchSchedule::total_steps)
        .def("rate", &BatchSchedule::rate, py::arg("step"), "The rate of batch `step`.");

    py::class_<WarmupCosine, BatchSchedule, std::shared_ptr<WarmupCosine>>(m, "WarmupCosine",
                                                                           R"doc(
Linear warm-up from 0 to peak over warmup_steps batches, then cosine decay to floor at
total_steps.
)doc")
        .def(py::init([](Held<tarvic::core::Optimizer> optimizer, float peak,
                         std::int64_t total_steps, std::int64_t warmup_steps, float floor) {
                 // The schedule keeps the optimizer taken from the Held wrapper. Its constructor
                 // immediately sets that optimizer's rate for batch 0.
                 return std::make_shared<WarmupCosine>(std::move(optimizer.object), peak,
                                                       total_steps, warmup_steps, floor);
             }),
             py::arg("optimizer"), py::arg("peak"), py::arg("total_steps"),
             py::arg("warmup_steps") = 0, py::arg("floor") = 0.0f);

    py::class_<OneCycle, BatchSchedule, std::shared_ptr<OneCycle>>(m, "OneCycle", R"doc(
The one-cycle policy (PyTorch's OneCycleLR with cosine annealing): from peak / div_factor up
to peak over pct_start of the batches, then down to peak / (div_factor final_div_factor).
)doc")
        .def(py::init([](Held<tarvic::core::Optimizer> optimizer, float peak,
                         std::int64_t total_steps, float pct_start, float div_factor,
                         float final_div_factor) {
                 // As with WarmupCosine, constructing the schedule overwrites the optimizer's
                 // current learning rate with rate(0).
                 return std::make_shared<OneCycle>(std::move(optimizer.object), peak, total_steps,
                                                   pct_start, div_factor, final_div_factor);
             }),
             py::arg("optimizer"), py::arg("peak"), py::arg("total_steps"),
             py::arg("pct_start") = 0.3f, py::arg("div_factor") = 25.0f,
             py::arg("final_div_factor") = 1e4f);
}

}  // namespace

CRV_NATIVE_UNIT(schedules, bind);
