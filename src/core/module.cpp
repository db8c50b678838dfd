#include "core/module.h"

#include <cstring>
#include <stdexcept>

#include "autograd/float_mode.h"
#include "autograd/parallel.h"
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
    training = mode;
    for (auto& [name, child] : children_) child->train(mode);
}

namespace {
// dst = src for equal shapes. A large input is copied by both cores: one alone does not
// saturate the memory bus, and the copy is a good part of a wide model's prediction time.
// Contiguous rows go through memcpy, which streams large blocks past the cache.
void copy_rows(const Eigen::Ref<const Matrix>& src, Matrix& dst) {
    const Eigen::Index cols = src.cols();
    const bool contiguous = src.outerStride() == cols;
    autograd::for_row_blocks(src.rows(), cols, [&](Eigen::Index first, Eigen::Index count) {
        if (count == 0 || cols == 0) return;  // memcpy must not see an empty matrix's null data
        if (contiguous)
            std::memcpy(dst.row(first).data(), src.row(first).data(),
                        static_cast<std::size_t>(count * cols) * sizeof(float));
        else
            dst.middleRows(first, count) = src.middleRows(first, count);
    });
}

// Puts a layer back into the mode it had, however the enclosing scope is left.
class ModeRestorer {
public:
    ModeRestorer(Layer& layer) : layer_(layer), saved_(layer.training) {}
    ~ModeRestorer() {
        try {
            layer_.train(saved_);
        } catch (...) {
        }
    }

private:
    Layer& layer_;
    bool saved_;
};
}  // namespace

Matrix Module::predict(const Eigen::Ref<const Matrix>& x) {
    if (x.rows() > INT32_MAX || x.cols() > INT32_MAX)
        throw std::invalid_argument("predict: input dimensions exceed 32-bit limits");
    autograd::FlushSubnormals flush;
    ModeRestorer restore_mode(*this);
    train(false);
    // The module's kept tape unless another call is using it. Whatever happens below, the
    // kept tape ends the call empty and small enough to keep.
    struct Release {
        Module& module;
        bool kept;
        ~Release() {
            if (!kept) return;
            auto& kept_tape = module.predict_tape_;
            if (kept_tape) kept_tape->reset();
            if (kept_tape && kept_tape->storage_bytes() > kKeptPredictBytes) kept_tape.reset();
            module.predict_tape_busy_.store(false, std::memory_order_release);
        }
    } release{*this, !predict_tape_busy_.exchange(true, std::memory_order_acquire)};
    if (release.kept && (!predict_tape_ || predict_tape_.use_count() > 1))
        predict_tape_ = std::make_shared<autograd::Tape>(false);
    // Shared, so that tensors a Python forward keeps can hold the tape alive past this call.
    std::shared_ptr<autograd::Tape> tape =
        release.kept ? predict_tape_ : std::make_shared<autograd::Tape>(false);
    autograd::TapeScope scope(*tape);
    // One copy of the input, straight from the caller's array into the tape.
    Tensor* input = tape->alloc_tensor(static_cast<int>(x.rows()), static_cast<int>(x.cols()),
                                       false);
    copy_rows(x, input->value);
    Tensor* output = forward(input);
    if (output == nullptr) throw std::runtime_error("predict: forward returned no tensor");
    return output->value;
}

void Module::save_weights(const std::string& filepath) {
    write_weights_file(filepath, named_parameters());
}

void Module::load_weights(const std::string& filepath) {
    read_weights_file(filepath, named_parameters());
}

}  // namespace tarvic::core
