#pragma once
// Training or evaluation behaviour of the mode-dependent ops (dropout, batch normalisation).
//
// Each layer carries its mode flag, set by train()/eval(), and its ops read the flag every time
// they run, so a traced graph follows later switches. Evaluation passes (Module.predict,
// JITGraph.evaluate) do not flip those flags: they open an EvaluationScope on their own thread,
// under which every op evaluates. A prediction therefore never changes the mode that training,
// or another prediction on another thread, sees.
#include <atomic>

namespace tarvic::autograd {

using ModeFlag = std::atomic<bool>;

class EvaluationScope {
public:
    EvaluationScope() { ++depth(); }
    ~EvaluationScope() { --depth(); }
    EvaluationScope(const EvaluationScope&) = delete;
    EvaluationScope& operator=(const EvaluationScope&) = delete;

    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        static thread_local int value = 0;
        return value;
    }
};

// Whether an op whose layer has `flag` runs in training behaviour on this thread now.
inline bool training_now(const ModeFlag& flag) {
    return !EvaluationScope::active() && flag.load(std::memory_order_relaxed);
}

}  // namespace tarvic::autograd
