#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "autograd/ownership.h"
#include "autograd/tape.h"
#include "core/data_loader.h"
#include "core/interrupt.h"
#include "core/layer.h"
#include "core/loss.h"
#include "core/optimizer.h"
#include "core/regularizer.h"
#include "core/scheduler.h"

namespace tarvic::core {

// Training-loop executor: traces one batch on a recording tape, then replays the recorded
// ops for every later batch, refilling the traced input and target tensors in place.
//
// Every public operation claims the graph for its duration, so a second operation on a busy
// graph (from another thread, or from a Python forward re-entering it) raises instead of
// corrupting it. The loops also claim their loaders and everything their ops point into
// (autograd/ownership.h).
class JITGraph : public std::enable_shared_from_this<JITGraph> {
public:
    JITGraph(std::shared_ptr<Layer> model, std::shared_ptr<Optimizer> optimizer,
             std::shared_ptr<Loss> loss_fn, std::shared_ptr<Regularizer> regularizer);

    float trace_batch(DataLoader& loader);
    std::pair<float, std::uint64_t> fast_loop(DataLoader& loader);
    float evaluate(DataLoader& loader);
    void fast_fit(DataLoader& loader, DataLoader* val_loader, int epochs, float tol,
                  int n_iter_no_change, bool verbose);
    void set_scheduler(std::shared_ptr<Scheduler> new_scheduler);
    void save_checkpoint(const std::string& base_filepath);
    void load_checkpoint(const std::string& base_filepath);

    const std::shared_ptr<Layer>& model() const { return model_; }
    // What the rows of the traced input hold (autograd/tensor.h): images of this shape, or plain
    // features (the default). Applies to the next trace.
    void set_input_image(autograd::ImageShape image) { input_image_ = image; }

private:
    class Use;

    // Throws unless a trace has succeeded and `loader` delivers the traced column counts.
    void require_traced(const DataLoader& loader, const char* operation) const;
    // The loops without their claims and checks; both poll for signals between batches.
    std::pair<float, std::uint64_t> training_pass(DataLoader& loader, SignalPoll& poll);
    float evaluation_pass(DataLoader& loader, SignalPoll& poll);
    float train_batch();
    // Adds the regularizer's penalty and takes the optimizer's step; returns the penalty.
    // Needs a regularizer.
    float regularize_and_step();

    std::shared_ptr<Layer> model_;
    std::shared_ptr<Optimizer> optimizer_;
    std::shared_ptr<Loss> loss_fn_;
    std::shared_ptr<Regularizer> regularizer_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<autograd::Tape> tape_;
    Tensor* traced_input_ = nullptr;
    Tensor* traced_target_ = nullptr;
    Tensor* traced_output_ = nullptr;
    // The model's trainable tensors at the last trace, each once, in first-seen order.
    ParameterList params_;
    // Everything the model persists (its named tensors and its trainable ones, each once):
    // what a best-weights snapshot copies.
    ParameterList persistent_;
    // The owners a replay reads or writes (the tape, what it retained, the model's layers).
    std::vector<autograd::TensorOwner*> replay_owners_;
    // Adam with L2: both run in one sweep over each parameter.
    bool fuse_l2_into_adam_ = false;
    bool traced_ = false;
    autograd::ImageShape input_image_;
    autograd::Claim busy_;
};

}  // namespace tarvic::core
