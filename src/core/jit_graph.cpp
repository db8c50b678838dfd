#include "core/jit_graph.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "autograd/float_mode.h"
#include "autograd/parallel.h"
#include "core/binary_io.h"
#include "core/module.h"

namespace tarvic::core {

JITGraph::JITGraph(std::shared_ptr<Layer> model_in, std::shared_ptr<Optimizer> optimizer_in,
                   std::shared_ptr<Loss> loss_in, std::shared_ptr<Regularizer> regularizer_in)
    : model(std::move(model_in)),
      optimizer(std::move(optimizer_in)),
      loss_fn(std::move(loss_in)),
      regularizer(std::move(regularizer_in)) {
    if (!model || !optimizer || !loss_fn)
        throw std::invalid_argument("JITGraph needs a model, an optimizer and a loss, got None");
}

float JITGraph::trace_batch(DataLoader& loader) {
    autograd::FlushSubnormals flush;
    if (!loader.has_next()) return 0.0f;
    // Untraced until this trace completes: a failure part-way leaves nothing replayable.
    traced_ = false;
    traced_input = traced_target = traced_output = nullptr;
    params.clear();
    tape = std::make_shared<autograd::Tape>(true);
    autograd::TapeScope scope(*tape);
    Tensor* input;
    Tensor* target;
    {
        Matrix features, targets;
        loader.next_batch(features, targets);
        input = tape->push_tensor(features, false);
        target = tape->push_tensor(targets, false);
    }
    ParameterList new_params = model->parameters();
    optimizer->set_parameters(new_params);
    Tensor* output = model->forward(input);
    if (output == nullptr) throw std::runtime_error("trace_batch: the model returned no tensor");
    float loss = loss_fn->forward(output, target);
    loss_fn->backward();
    tape->replay_backward();
    if (regularizer) loss = regularizer->apply(new_params) + loss;
    optimizer->step();

    std::vector<const Tensor*> sorted(new_params.begin(), new_params.end());
    std::sort(sorted.begin(), sorted.end());
    fuse_l2_into_adam_ = regularizer && typeid(*regularizer) == typeid(L2Regularizer) &&
                         typeid(*optimizer) == typeid(Adam) &&
                         std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    traced_input = input;
    traced_target = target;
    traced_output = output;
    params = std::move(new_params);
    traced_ = true;
    return loss;
}

void JITGraph::require_traced(const DataLoader& loader, const char* operation) const {
    if (!traced_)
        throw std::runtime_error(std::string(operation) +
                                 ": the graph has not been traced; call trace_batch first");
    if (!loader.has_next()) return;
    if (loader.feature_cols() != traced_input->value.cols() ||
        loader.target_cols() != traced_target->value.cols())
        throw std::invalid_argument(
            std::string(operation) + ": the loader yields " +
            std::to_string(loader.feature_cols()) + " feature and " +
            std::to_string(loader.target_cols()) + " target columns but the graph was traced with " +
            std::to_string(traced_input->value.cols()) + " and " +
            std::to_string(traced_target->value.cols()));
}

void JITGraph::zero_parameter_grads() {
    for (Tensor* p : optimizer->parameters())
        if (p->requires_grad) autograd::fill_zero(p->grad);
}

float JITGraph::train_batch() {
    zero_parameter_grads();
    tape->zero_grad();
    tape->replay_forward();
    float loss = loss_fn->forward(traced_output, traced_target);
    loss_fn->backward();
    tape->replay_backward();
    if (regularizer) return regularize_and_step() + loss;
    optimizer->step();
    return loss;
}

float JITGraph::regularize_and_step() {
    // The optimizer may have been given another list since the trace (a graph traced later
    // with the same optimizer): fused, the two passes must cover the same parameters.
    if (fuse_l2_into_adam_ && optimizer->parameters() == params)
        return static_cast<Adam&>(*optimizer).step_with_l2(
            static_cast<L2Regularizer&>(*regularizer));
    const float penalty = regularizer->apply(params);
    optimizer->step();
    return penalty;
}

std::pair<float, std::uint64_t> JITGraph::fast_loop(DataLoader& loader) {
    autograd::FlushSubnormals flush;
    require_traced(loader, "fast_loop");
    float sum = 0.0f;
    std::uint64_t count = 0;
    while (loader.has_next()) {
        loader.next_batch(traced_input->value, traced_target->value);
        const float loss = train_batch();
        ++count;
        sum = loss + sum;
    }
    return {sum, count};
}

float JITGraph::evaluate(DataLoader& loader) {
    autograd::FlushSubnormals flush;
    require_traced(loader, "evaluate");
    model->train(false);
    float sum = 0.0f;
    std::uint64_t count = 0;
    while (loader.has_next()) {
        loader.next_batch(traced_input->value, traced_target->value);
        tape->replay_forward();
        float loss = loss_fn->forward(traced_output, traced_target);
        if (regularizer) loss = regularizer->apply(params) + loss;
        sum = loss + sum;
        ++count;
    }
    model->train(true);
    return sum / static_cast<float>(std::max<std::uint64_t>(count, 1));
}

void JITGraph::fast_fit(DataLoader& loader, DataLoader* val_loader, int epochs, float tol,
                        int n_iter_no_change, bool verbose) {
    if (epochs < 1) return;
    require_traced(loader, "fast_fit");
    if (val_loader != nullptr) require_traced(*val_loader, "fast_fit");
    const std::uint32_t log_interval =
        std::max<std::uint32_t>(1u, static_cast<std::uint32_t>(epochs) / 10u);
    float best = std::numeric_limits<float>::infinity();
    int without_improvement = 0;
    std::vector<Matrix> snapshot;

    for (int epoch = 0;; ++epoch) {
        loader.reset();
        const auto [sum, count] = fast_loop(loader);
        const float train_loss = sum / static_cast<float>(std::max<std::uint64_t>(count, 1));
        float val_loss = train_loss;
        if (val_loader != nullptr) {
            val_loader->reset();
            val_loss = evaluate(*val_loader);
        }
        if (verbose && (static_cast<std::uint32_t>(epoch) % log_interval == 0 || epoch == epochs - 1)) {
            std::cout << "Epoch " << epoch << " | Train Loss: " << train_loss;
            if (val_loader != nullptr) std::cout << " | Val Loss: " << val_loss;
            std::cout << "\n" << std::flush;
        }
        if (best - val_loss > tol) {
            snapshot.clear();
            snapshot.reserve(params.size());
            for (Tensor* p : params) snapshot.push_back(p->value);
            without_improvement = 0;
            best = val_loss;
        } else if (++without_improvement >= n_iter_no_change) {
            if (verbose) std::cout << "Early stopping at epoch " << epoch << "\n";
            break;
        }
        if (scheduler) scheduler->step();
        if (epoch + 1 == epochs) break;
    }
    for (std::size_t i = 0; i < snapshot.size(); ++i) params[i]->value = snapshot[i];
}

void JITGraph::save_checkpoint(const std::string& base_filepath) {
    if (auto* module = dynamic_cast<Module*>(model.get()))
        module->save_weights(base_filepath + ".weights.crv");
    // Written completely or not at all; a file that cannot be created is an error, not a
    // silently missing half of the checkpoint.
    AtomicFileWriter file(base_filepath + ".opt.crv");
    optimizer->save_state(file.stream());
    file.commit();
}

void JITGraph::load_checkpoint(const std::string& base_filepath) {
    const std::string state_path = base_filepath + ".opt.crv";
    if (auto* module = dynamic_cast<Module*>(model.get()))
        module->load_weights(base_filepath + ".weights.crv");
    std::ifstream in;
    if (!open_input_file(in, state_path)) return;  // no optimizer state saved: keep ours
    optimizer->load_state(in, state_path);
}

}  // namespace tarvic::core
