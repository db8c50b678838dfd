#include "core/module.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/float_mode.h"
#include "runtime/parallel.h"
#include "core/weights_file.h"

namespace tarvic::core {

namespace {
// Whether `target` is `layer` or lies below it. The tree is acyclic, so this terminates.
bool contains_module(const Layer& layer, const Module* target) {
    const auto* module = dynamic_cast<const Module*>(&layer);
    if (module == nullptr) return false;
    for (const auto& [name, child] : module->children())
        if (child.get() == target || contains_module(*child, target)) return true;
    return false;
}
}  // namespace

std::shared_ptr<Layer> Module::register_module(std::string name, std::shared_ptr<Layer> layer) {
    claim().require_free("register_module", "the module");
    if (!layer)
        throw std::invalid_argument("register_module: layer '" + name + "' is None");
    if (layer.get() == this || contains_module(*layer, this))
        throw std::invalid_argument("register_module: '" + name +
                                    "' would make the module contain itself");
    children_.emplace_back(std::move(name), layer);
    return layer;
}

ParameterList Module::parameters() {
    ParameterList result;
    for (auto& [name, child] : children_) {
        ParameterList own = child->parameters();
        result.insert(result.end(), own.begin(), own.end());
    }
    return result;
}

NamedParameters Module::named_parameters() {
    NamedParameters result;
    for (auto& [name, child] : children_)
        for (auto& [key, tensor] : child->named_parameters()) result[name + "." + key] = tensor;
    return result;
}

void Module::train(bool mode) {
    Layer::train(mode);
    for (auto& [name, child] : children_) child->train(mode);
}

std::vector<autograd::TensorOwner*> layer_tree(Layer& root) {
    std::vector<autograd::TensorOwner*> found{&root};
    // Breadth-first over the tree; a layer shared by two branches is listed once.
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto* module = dynamic_cast<const Module*>(found[i]);
        if (module == nullptr) continue;
        for (const auto& [name, child] : module->children())
            if (std::find(found.begin(), found.end(), child.get()) == found.end())
                found.push_back(child.get());
    }
    return found;
}

namespace {
// dst = src, for an input with gaps between its rows (a contiguous one is read in place). A
// large input is copied by both cores: one alone does not saturate the memory bus, and the copy
// is a good part of a wide model's prediction time.
void copy_strided_rows(const Eigen::Ref<const Matrix>& src, MatrixBuffer& dst) {
    dst.resize(src.rows(), src.cols());
    runtime::for_row_blocks(src.rows(), src.cols(), [&](Eigen::Index first, Eigen::Index count) {
        dst.middleRows(first, count) = src.middleRows(first, count);
    });
}
// Whether anything beyond this call (and the module, which keeps `kept` tapes) holds the tape:
// then a forward kept one of its tensors.
bool held_beyond_call(const std::shared_ptr<autograd::Tape>& tape, bool kept) {
    return tape.use_count() > (kept ? 2 : 1);
}
}  // namespace

MatrixBuffer Module::predict(const Eigen::Ref<const Matrix>& x, autograd::ImageShape input_image) {
    if (x.rows() > INT32_MAX || x.cols() > INT32_MAX)
        throw std::invalid_argument("predict: input dimensions exceed 32-bit limits");
    runtime::FlushSubnormals flush;
    autograd::EvaluationScope evaluating;
    const bool kept = !predict_tape_busy_.exchange(true, std::memory_order_acquire);
    if (kept && (!predict_tape_ || predict_tape_.use_count() > 1))
        predict_tape_ = std::make_shared<autograd::Tape>(false);
    // Shared, so that tensors a Python forward keeps can hold the tape alive past this call.
    std::shared_ptr<autograd::Tape> tape =
        kept ? predict_tape_ : std::make_shared<autograd::Tape>(false);
    Tensor* input = nullptr;
    // Whatever happens below, the input stops borrowing the caller's array (a tensor that a
    // forward kept takes a copy of the values), and the tape ends the call reset (retaining
    // nothing, so it can never take part in a cycle), the kept one small enough to keep.
    struct Release {
        Module& module;
        const std::shared_ptr<autograd::Tape>& tape;
        bool kept;
        Tensor*& input;
        ~Release() {
            if (input != nullptr) {
                try {
                    input->value.end_borrow(held_beyond_call(tape, kept));
                } catch (const std::bad_alloc&) {
                    // The kept tensor is left empty rather than pointing at the caller's array.
                }
            }
            tape->reset();
            if (!kept) return;
            if (tape->storage_bytes() > kKeptPredictBytes) module.predict_tape_.reset();
            module.predict_tape_busy_.store(false, std::memory_order_release);
        }
    } release{*this, tape, kept, input};
    autograd::TapeScope scope(*tape);
    input = tape->alloc_tensor(0, 0, false);
    if (x.rows() <= 1 || x.outerStride() == x.cols())
        input->value.borrow(x.data(), x.rows(), x.cols());  // read in place: no copy
    else
        copy_strided_rows(x, input->value);
    if (input_image.is_image() && input_image.size() != x.cols())
        throw std::invalid_argument("predict: images of " + std::to_string(input_image.channels) +
                                    " x " + std::to_string(input_image.height) + " x " +
                                    std::to_string(input_image.width) + " values are not rows of " +
                                    std::to_string(x.cols()));
    input->image = input_image;
    Tensor* output = forward(input);
    if (output == nullptr) throw std::runtime_error("predict: forward returned no tensor");
    // The result leaves in the output's own storage when nothing else can see it; otherwise
    // (a view was taken of it, it is the input itself, it lives on another tape, or a forward
    // kept tensors of this tape, the output perhaps among them) as a copy.
    if (!held_beyond_call(tape, kept) && output->owner == tape.get() && output != input &&
        !output->value.exposed() && !output->value.borrowed())
        return std::move(output->value);
    return MatrixBuffer(output->value);
}

void Module::save_weights(const std::string& filepath) {
    autograd::ClaimSet use("Module.save_weights", "save_weights");
    use.take_owners(layer_tree(*this));
    write_weights_file(filepath, named_parameters());
}

void Module::load_weights(const std::string& filepath) {
    autograd::ClaimSet use("Module.load_weights", "load_weights");
    use.take_owners(layer_tree(*this));
    read_weights_file(filepath, named_parameters());
}

}  // namespace tarvic::core
