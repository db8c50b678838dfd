#pragma once
// How memory stays valid in crv_core, and how objects in use are kept from changing under a
// running loop. This is the whole story; the rest of the code follows it.
//
// Owners. Every tensor has exactly one owner, which holds it by value for the owner's whole
// life and never moves it: the Tape that allocated it (batches, activations) or the Layer it
// belongs to (parameters, running statistics). Tensor::owner names it.
//
// Everyone else reaches a tensor in one of two ways:
// - A TensorRef: a shared_ptr<Tensor> that shares ownership of the tensor's owner (the
//   aliasing constructor). Python's Tensor objects and every parameter list (an optimizer's,
//   a graph's, the lists and dicts Python receives) hold TensorRefs, so a tensor cannot die
//   under them, and they keep alive exactly its owner and nothing else.
// - A raw Tensor* inside an op. Ops live in a tape's log, and the tape keeps alive every owner
//   its ops point into: layers record their ops through Layer::record, which makes the tape
//   retain the layer and the owner of the op's input; a driver retains the owner of a result
//   it goes on using. A tape never retains itself, and only tapes that drivers install can
//   retain, each during its own passes: a graph's tape during its one trace (so it retains
//   only tapes older than itself) and predict's tape until the end of each call. Retention
//   therefore never forms a cycle.
//
// Views. A NumPy view of a tensor's value or gradient keeps the Python Tensor alive, hence its
// owner; a buffer that a view was taken of is freed only with its tensor (MatrixBuffer).
//
// Python objects held from C++. Only two places hold one: a Module's children and a JITGraph's
// model each keep their layer's Python object alive, since a Python subclass defines forward
// there. The bindings make both references visible to Python's cycle collector.
//
// Use. Every graph operation claims its graph, so a second one (from another thread, or from
// a Python forward re-entering the graph) is refused. A native loop, which runs without the
// interpreter lock, also claims what it reads and writes: its loaders, its tape, every owner
// its ops point into, its optimizer and its scheduler. Python-side calls that would change the
// storage, structure, mode or schedule of a claimed object raise instead of racing with it.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvic::autograd {

struct Tensor;
using TensorRef = std::shared_ptr<Tensor>;

// Exclusive use of an object by one running operation. Not re-entrant: a second claim while
// the first is held fails, whoever makes it.
class Claim {
public:
    // Takes the claim for `activity` (what is using the object, for messages); false when
    // something else holds it.
    bool try_take(const char* activity) {
        const char* expected = nullptr;
        if (!holder_.compare_exchange_strong(expected, activity, std::memory_order_acquire))
            return false;
        thread_.store(std::this_thread::get_id(), std::memory_order_release);
        return true;
    }
    void release() {
        thread_.store(std::thread::id(), std::memory_order_release);
        holder_.store(nullptr, std::memory_order_release);
    }
    // What holds the claim, or null.
    const char* holder() const { return holder_.load(std::memory_order_acquire); }

    // Throws std::runtime_error "<operation>: <what> is in use by <holder> ..." when held.
    void require_free(const char* operation, const std::string& what) const {
        if (const char* by = holder()) throw_in_use(operation, what, by);
    }
    // The same, except for a holder running on the calling thread (the Python forward that
    // holder called), for changes that are safe there.
    void require_free_elsewhere(const char* operation, const std::string& what) const {
        const char* by = holder();
        if (by != nullptr && thread_.load(std::memory_order_acquire) != std::this_thread::get_id())
            throw_in_use(operation, what, by);
    }
    [[noreturn]] static void throw_in_use(const char* operation, const std::string& what,
                                          const char* holder) {
        throw std::runtime_error(std::string(operation) + ": " + what + " is in use by " +
                                 (holder != nullptr ? holder : "another operation") +
                                 " (on another thread, or from inside it); call again after "
                                 "it returns");
    }

private:
    std::atomic<const char*> holder_{nullptr};
    std::atomic<std::thread::id> thread_{};
};

// Holds a claim for a scope; throws (naming the holder) when it is taken.
class ClaimGuard {
public:
    ClaimGuard() = default;
    ClaimGuard(Claim& claim, const char* activity, const char* operation,
               const std::string& what) {
        if (!claim.try_take(activity)) Claim::throw_in_use(operation, what, claim.holder());
        claim_ = &claim;
    }
    ~ClaimGuard() {
        if (claim_ != nullptr) claim_->release();
    }
    ClaimGuard(ClaimGuard&& other) noexcept : claim_(other.claim_) { other.claim_ = nullptr; }
    ClaimGuard& operator=(ClaimGuard&&) = delete;
    ClaimGuard(const ClaimGuard&) = delete;

private:
    Claim* claim_ = nullptr;
};

// Base of everything that owns tensors: tapes and layers.
class TensorOwner : public std::enable_shared_from_this<TensorOwner> {
public:
    virtual ~TensorOwner() = default;
    // What the owner is, for messages ("DenseLayer", "a Tape").
    virtual std::string describe() const = 0;

    // A TensorRef to one of this owner's tensors. An owner that is not itself shared-owned
    // (only native test code makes such) yields a reference that does not keep it alive.
    TensorRef ref(Tensor& tensor) { return TensorRef(weak_from_this().lock(), &tensor); }

    Claim& claim() const { return claim_; }

private:
    mutable Claim claim_;
};

// The claims of one operation (`activity`, as holders are named; `operation`, as messages
// start), all released when it ends. Throws, naming the holder, at the first one taken.
class ClaimSet {
public:
    ClaimSet(const char* activity, const char* operation)
        : activity_(activity), operation_(operation) {}
    void take(Claim& claim, const std::string& what) {
        guards_.emplace_back(claim, activity_, operation_, what);
    }
    void take_owners(const std::vector<TensorOwner*>& owners) {
        for (TensorOwner* owner : owners) take(owner->claim(), owner->describe());
    }

private:
    const char* activity_;
    const char* operation_;
    std::vector<ClaimGuard> guards_;
};

}  // namespace tarvic::autograd
