#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "autograd/tape.h"
#include "core/data_loader.h"
#include "core/layer.h"
#include "core/loss.h"
#include "core/optimizer.h"
#include "core/regularizer.h"
#include "core/scheduler.h"

namespace tarvic::core {

// Training-loop executor: traces one batch on a recording tape, then replays the recorded
// ops for every later batch, refilling the traced input and target tensors in place.
class JITGraph {
public:
    JITGraph(std::shared_ptr<Layer> model, std::shared_ptr<Optimizer> optimizer,
             std::shared_ptr<Loss> loss_fn, std::shared_ptr<Regularizer> regularizer);

    float trace_batch(DataLoader& loader);
    std::pair<float, std::uint64_t> fast_loop(DataLoader& loader);
    float evaluate(DataLoader& loader);
    void fast_fit(DataLoader& loader, DataLoader* val_loader, int epochs, float tol,
                  int n_iter_no_change, bool verbose);
    void set_scheduler(std::shared_ptr<Scheduler> new_scheduler) {
        scheduler = std::move(new_scheduler);
    }
    void save_checkpoint(const std::string& base_filepath);
    void load_checkpoint(const std::string& base_filepath);

    bool traced() const { return traced_; }

private:
    // Throws unless a trace has succeeded and `loader` delivers the traced column counts.
    void require_traced(const DataLoader& loader, const char* operation) const;
    void zero_parameter_grads();
    float train_batch();
    // Adds the regularizer's penalty and takes the optimizer's step; returns the penalty.
    // Needs a regularizer.
    float regularize_and_step();

    std::shared_ptr<Layer> model;
    std::shared_ptr<Optimizer> optimizer;
    std::shared_ptr<Loss> loss_fn;
    std::shared_ptr<Regularizer> regularizer;
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<autograd::Tape> tape;
    Tensor* traced_input = nullptr;
    Tensor* traced_target = nullptr;
    Tensor* traced_output = nullptr;
    ParameterList params;
    // Adam with L2 over a list that names each parameter once: both run in one sweep.
    bool fuse_l2_into_adam_ = false;
    bool traced_ = false;
};

}  // namespace tarvic::core
