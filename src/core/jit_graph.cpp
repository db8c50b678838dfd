#include "core/jit_graph.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include "runtime/float_mode.h"
#include "autograd/mode.h"
#include "runtime/parallel.h"
#include "core/binary_io.h"
#include "core/module.h"
#include "core/weights_file.h"

namespace tarvic::core {

// The claims of one public operation: the graph first (refused with "the graph is busy"),
// then whatever the operation names; all released however the operation ends.
class JITGraph::Use : public autograd::ClaimSet {
public:
    Use(JITGraph& graph, const char* activity, const char* operation)
        : ClaimSet(activity, operation), graph_(graph) {
        if (!graph.busy_.try_take(operation)) {
            const char* holder = graph.busy_.holder();
            throw std::runtime_error(std::string(operation) + ": the graph is busy with " +
                                     (holder != nullptr ? holder : "another operation") +
                                     " (on another thread, or from inside its own forward); "
                                     "call again after it returns");
        }
    }
    ~Use() { graph_.busy_.release(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

private:
    JITGraph& graph_;
};

namespace {
// Each tensor once, in first-seen order (a layer registered twice must be stepped once).
ParameterList distinct(const ParameterList& tensors) {
    ParameterList result;
    result.reserve(tensors.size());
    for (const TensorRef& t : tensors)
        if (std::none_of(result.begin(), result.end(),
                         [&](const TensorRef& seen) { return seen.get() == t.get(); }))
            result.push_back(t);
    return result;
}

std::vector<autograd::TensorOwner*> distinct_owners(std::vector<autograd::TensorOwner*> owners) {
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    return owners;
}


// Losses as Python prints them: "nan", "inf" and "-inf" rather than the stream's "-nan".
void print_loss(std::ostream& out, float loss) {
    if (std::isnan(loss))
        out << "nan";
    else if (std::isinf(loss))
        out << (loss > 0 ? "inf" : "-inf");
    else
        out << loss;
}

void zero_gradients(const ParameterList& params) {
    for (const TensorRef& p : params)
        if (p->requires_grad) runtime::fill_zero(p->grad);
}

// Puts the model into training mode when an evaluation ends, however it ends.
class TrainingModeOnExit {
public:
    explicit TrainingModeOnExit(Layer& model) : model_(model) {}
    ~TrainingModeOnExit() { model_.train(true); }
    TrainingModeOnExit(const TrainingModeOnExit&) = delete;
    TrainingModeOnExit& operator=(const TrainingModeOnExit&) = delete;

private:
    Layer& model_;
};
}  // namespace

namespace {
std::uint64_t next_graph_id() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}
}  // namespace

JITGraph::JITGraph(std::shared_ptr<Layer> model, std::shared_ptr<Optimizer> optimizer,
                   std::shared_ptr<Loss> loss_fn, std::shared_ptr<Regularizer> regularizer)
    : id_(next_graph_id()),
      model_(std::move(model)),
      optimizer_(std::move(optimizer)),
      loss_fn_(std::move(loss_fn)),
      regularizer_(std::move(regularizer)) {
    if (!model_ || !optimizer_ || !loss_fn_)
        throw std::invalid_argument("JITGraph needs a model, an optimizer and a loss, got None");
    // The older graph's parameter list stays in the optimizer until this graph's first trace
    // replaces it; the older graph can no longer step it either way.
    optimizer_->take_over(id_);
}

void JITGraph::take_optimizer(Use& use, const char* operation) {
    auto require_trainer = [&] {
        if (!optimizer_->trained_by(id_))
            throw std::runtime_error(
                std::string(operation) +
                ": a newer JITGraph was built with this graph's optimizer and trains with it "
                "now; this graph can no longer train (build a new graph, or give each graph an "
                "optimizer of its own)");
    };
    // Checked first so that a graph taken over never holds the optimizer, even briefly, and
    // again once it is held, since a newer graph may have been built in between.
    require_trainer();
    use.take(optimizer_->claim(), "the optimizer");
    require_trainer();
}

float JITGraph::trace_batch(DataLoader& loader) {
    Use use(*this, "JITGraph.trace_batch", "trace_batch");
    use.take(loader.claim(), "the loader");
    loader.require_batch("trace_batch", "the loader");
    // No other graph may train the model while this one traces and steps it.
    use.take_owners(layer_tree(*model_));
    take_optimizer(use, "trace_batch");
    if (scheduler_) use.take(scheduler_->claim(), "the scheduler");
    runtime::FlushSubnormals flush;
    // Untraced until this trace completes: a failure part-way leaves nothing replayable.
    traced_ = false;
    traced_input_ = traced_target_ = traced_output_ = nullptr;
    params_.clear();
    persistent_.clear();
    replay_owners_.clear();
    ParameterList new_params = distinct(model_->parameters());
    if (new_params.empty())
        throw std::invalid_argument(
            "trace_batch: the model has no trainable parameters; child layers must be "
            "registered with register_module (an attribute alone does not register a layer)");
    tape_ = std::make_shared<autograd::Tape>(true);
    autograd::TapeScope scope(*tape_);
    Tensor* input = tape_->alloc_tensor(0, 0, false);
    Tensor* target = tape_->alloc_tensor(0, 0, false);
    loader.next_batch(input->value, target->value);
    input->image = input_image_;
    optimizer_->set_parameters(new_params);
    // The trace's step is its own batch's: gradients left by earlier training must not join it.
    zero_gradients(new_params);
    Tensor* output = model_->forward(input);
    if (output == nullptr) throw std::runtime_error("trace_batch: the model returned no tensor");
    // Replays recompute only what this trace recorded: a result computed elsewhere (on a tape
    // of its own, by an earlier trace, by a prediction) would stay fixed, and nothing would
    // train.
    if (output->owner != tape_.get())
        throw std::invalid_argument(
            "trace_batch: forward returned a tensor that this trace did not compute (it lives on "
            "another tape); return what the layers compute from forward's input");
    float loss = loss_fn_->forward(*output, *target);
    loss_fn_->backward(*output, *target);
    tape_->replay_backward();
    if (regularizer_) loss = regularizer_->apply(new_params) + loss;
    optimizer_->step();
    if (scheduler_) scheduler_->batch_step();

    fuse_l2_into_adam_ = regularizer_ && typeid(*regularizer_) == typeid(L2Regularizer) &&
                         typeid(*optimizer_) == typeid(Adam);
    ParameterList persistent;
    for (const auto& [name, tensor] : model_->named_parameters()) persistent.push_back(tensor);
    persistent.insert(persistent.end(), new_params.begin(), new_params.end());
    persistent_ = distinct(persistent);
    std::vector<autograd::TensorOwner*> owners = layer_tree(*model_);
    owners.push_back(tape_.get());
    for (const auto& retained : tape_->retained()) owners.push_back(retained.get());
    replay_owners_ = distinct_owners(std::move(owners));
    traced_input_ = input;
    traced_target_ = target;
    traced_output_ = output;
    params_ = std::move(new_params);
    traced_ = true;
    return loss;
}

void JITGraph::require_traced(const DataLoader& loader, const char* operation) const {
    if (!traced_)
        throw std::runtime_error(std::string(operation) +
                                 ": the graph has not been traced; call trace_batch first");
    if (loader.feature_cols() != traced_input_->value.cols() ||
        loader.target_cols() != traced_target_->value.cols())
        throw std::invalid_argument(
            std::string(operation) + ": the loader yields " +
            std::to_string(loader.feature_cols()) + " feature and " +
            std::to_string(loader.target_cols()) + " target columns but the graph was traced with " +
            std::to_string(traced_input_->value.cols()) + " and " +
            std::to_string(traced_target_->value.cols()));
}

float JITGraph::train_batch() {
    zero_gradients(params_);
    tape_->zero_grad();
    tape_->replay_forward();
    float loss = loss_fn_->forward(*traced_output_, *traced_target_);
    loss_fn_->backward(*traced_output_, *traced_target_);
    tape_->replay_backward();
    if (regularizer_) loss = regularize_and_step() + loss;
    else optimizer_->step();
    if (scheduler_) scheduler_->batch_step();
    return loss;
}

float JITGraph::regularize_and_step() {
    if (fuse_l2_into_adam_)
        return static_cast<Adam&>(*optimizer_).step_with_l2(
            static_cast<const L2Regularizer&>(*regularizer_));
    const float penalty = regularizer_->apply(params_);
    optimizer_->step();
    return penalty;
}

std::pair<float, std::uint64_t> JITGraph::training_pass(DataLoader& loader, SignalPoll& poll) {
    float sum = 0.0f;
    std::uint64_t count = 0;
    while (loader.has_next()) {
        poll();
        loader.next_batch(traced_input_->value, traced_target_->value);
        const float loss = train_batch();
        ++count;
        sum = loss + sum;
    }
    return {sum, count};
}

float JITGraph::evaluation_pass(DataLoader& loader, SignalPoll& poll) {
    TrainingModeOnExit training_afterwards(*model_);
    autograd::EvaluationScope evaluating;
    float sum = 0.0f;
    std::uint64_t count = 0;
    while (loader.has_next()) {
        poll();
        loader.next_batch(traced_input_->value, traced_target_->value);
        tape_->replay_forward();
        float loss = loss_fn_->forward(*traced_output_, *traced_target_);
        if (regularizer_) loss = regularizer_->penalty(params_) + loss;
        sum = loss + sum;
        ++count;
    }
    return sum / static_cast<float>(std::max<std::uint64_t>(count, 1));
}

std::pair<float, std::uint64_t> JITGraph::fast_loop(DataLoader& loader) {
    Use use(*this, "JITGraph.fast_loop", "fast_loop");
    require_traced(loader, "fast_loop");
    use.take(loader.claim(), "the loader");
    loader.require_batch("fast_loop", "the loader");
    use.take_owners(replay_owners_);
    take_optimizer(use, "fast_loop");
    if (scheduler_) use.take(scheduler_->claim(), "the scheduler");
    runtime::FlushSubnormals flush;
    SignalPoll poll;
    return training_pass(loader, poll);
}

float JITGraph::evaluate(DataLoader& loader) {
    Use use(*this, "JITGraph.evaluate", "evaluate");
    require_traced(loader, "evaluate");
    use.take(loader.claim(), "the loader");
    loader.require_batch("evaluate", "the loader");
    use.take_owners(replay_owners_);
    runtime::FlushSubnormals flush;
    SignalPoll poll;
    return evaluation_pass(loader, poll);
}

void JITGraph::fast_fit(DataLoader& loader, DataLoader* val_loader, int epochs, float tol,
                        int n_iter_no_change, bool verbose) {
    Use use(*this, "JITGraph.fast_fit", "fast_fit");
    if (epochs < 1) return;
    require_traced(loader, "fast_fit");
    if (val_loader != nullptr) require_traced(*val_loader, "fast_fit");
    use.take(loader.claim(), "the training loader");
    if (val_loader != nullptr && val_loader != &loader)
        use.take(val_loader->claim(), "the validation loader");
    // Each epoch starts with a reset, so only a loader that can never yield a batch is refused.
    if (loader.never_yields()) loader.require_batch("fast_fit", "the training loader");
    if (val_loader != nullptr && val_loader->never_yields())
        val_loader->require_batch("fast_fit", "the validation loader");
    use.take_owners(replay_owners_);
    take_optimizer(use, "fast_fit");
    if (scheduler_) use.take(scheduler_->claim(), "the scheduler");
    runtime::FlushSubnormals flush;
    SignalPoll poll;

    const std::uint32_t log_interval =
        std::max<std::uint32_t>(1u, static_cast<std::uint32_t>(epochs) / 10u);
    float best = std::numeric_limits<float>::infinity();
    int without_improvement = 0;
    std::vector<Matrix> snapshot;
    auto restore_best = [&] {
        for (std::size_t i = 0; i < snapshot.size(); ++i) persistent_[i]->value = snapshot[i];
    };

    try {
        for (int epoch = 0;; ++epoch) {
            loader.reset();
            const auto [sum, count] = training_pass(loader, poll);
            const float train_loss = sum / static_cast<float>(std::max<std::uint64_t>(count, 1));
            float val_loss = train_loss;
            if (val_loader != nullptr) {
                val_loader->reset();
                val_loss = evaluation_pass(*val_loader, poll);
            }
            if (verbose &&
                (static_cast<std::uint32_t>(epoch) % log_interval == 0 || epoch == epochs - 1)) {
                std::cout << "Epoch " << epoch << " | Train Loss: ";
                print_loss(std::cout, train_loss);
                if (val_loader != nullptr) {
                    std::cout << " | Val Loss: ";
                    print_loss(std::cout, val_loss);
                }
                std::cout << "\n" << std::flush;
            }
            if (best - val_loss > tol) {
                // Same shapes from one improvement to the next: the copies reuse their storage.
                snapshot.resize(persistent_.size());
                for (std::size_t i = 0; i < persistent_.size(); ++i)
                    snapshot[i] = persistent_[i]->value;
                without_improvement = 0;
                best = val_loss;
            } else if (++without_improvement >= n_iter_no_change) {
                if (verbose) std::cout << "Early stopping at epoch " << epoch << "\n";
                break;
            }
            if (scheduler_) scheduler_->step();
            if (epoch + 1 == epochs) break;
        }
    } catch (const Interrupted&) {
        // A Ctrl-C ends training as an early stop does, then reaches Python.
        restore_best();
        throw;
    }
    restore_best();
}

void JITGraph::set_scheduler(std::shared_ptr<Scheduler> new_scheduler) {
    Use use(*this, "JITGraph.set_scheduler", "set_scheduler");
    if (new_scheduler && &new_scheduler->controlled() != optimizer_.get())
        throw std::invalid_argument(
            "set_scheduler: the scheduler decays another optimizer than this graph's; build it "
            "on the optimizer the graph was built with");
    scheduler_ = std::move(new_scheduler);
}

void JITGraph::save_checkpoint(const std::string& base_filepath) {
    Use use(*this, "JITGraph.save_checkpoint", "save_checkpoint");
    require_valid_path(base_filepath, "save_checkpoint");
    use.take_owners(layer_tree(*model_));
    take_optimizer(use, "save_checkpoint");
    // Both files are written in full before either replaces its old version, so a failure
    // leaves the previous checkpoint whole; a file that cannot be created is an error, not a
    // silently missing half of the checkpoint.
    std::optional<AtomicFileWriter> weights;
    if (auto* module = dynamic_cast<Module*>(model_.get())) {
        weights.emplace(base_filepath + ".weights.crv");
        write_weights(*weights, module->named_parameters());
        weights->finish();
    }
    AtomicFileWriter state(base_filepath + ".opt.crv");
    optimizer_->save_state(state.stream());
    state.finish();
    if (weights) weights->publish();
    state.publish();
}

void JITGraph::load_checkpoint(const std::string& base_filepath) {
    Use use(*this, "JITGraph.load_checkpoint", "load_checkpoint");
    require_valid_path(base_filepath, "load_checkpoint");
    use.take_owners(layer_tree(*model_));
    take_optimizer(use, "load_checkpoint");
    // Both files are read and checked before anything changes.
    auto* module = dynamic_cast<Module*>(model_.get());
    const std::string weights_path = base_filepath + ".weights.crv";
    NamedParameters named;
    std::ifstream weights_in;
    if (module != nullptr) {
        named = module->named_parameters();
        open_input_file_or_throw(weights_in, weights_path);
        check_weights_file(weights_in, weights_path, named);
    }
    const std::string state_path = base_filepath + ".opt.crv";
    std::unique_ptr<OptimizerState> state;
    std::ifstream state_in;
    // No optimizer state saved (or a directory in its place): keep ours. Any other failure to
    // read it is an error, not a silently skipped half of the checkpoint.
    const int state_error = open_input_file(state_in, state_path);
    if (state_error == 0)
        state = optimizer_->read_state(state_in, state_path);
    else if (state_error != ENOENT && state_error != EISDIR)
        throw_cannot_read(state_path, state_error);
    if (module != nullptr) load_checked_weights_file(weights_in, weights_path, named);
    if (state) optimizer_->apply_state(std::move(state));
}

}  // namespace tarvic::core
