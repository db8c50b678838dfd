// Native checks of the tape parts that Python cannot reach: zero_grad over the whole arena,
// replay_forward, the active tape and its scope guard, failed allocations, release order.
// Prints one line per check, "<name> ok" or "<name> FAIL <line>: <condition>"; exits 1 when
// any check failed.
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "autograd/tape.h"

using tarvic::Matrix;
using tarvic::autograd::Op;
using tarvic::autograd::Tape;
using tarvic::autograd::TapeScope;
using tarvic::autograd::Tensor;

namespace {

struct CheckFailed {
    int line;
    const char* condition;
};

// Stops the check at its first failing condition, so later CHECKs in the same function are
// skipped; `#cond` keeps the condition's text for the report, and the do/while makes the macro one
// statement after an unbraced if.
#define CHECK(cond)                                  \
    do {                                             \
        if (!(cond)) throw CheckFailed{__LINE__, #cond}; \
    } while (0)

// Appends its tag to a shared log on every call and on destruction.
class LoggingOp : public Op {
public:
    // The log is held by reference and is written again by the destructor, so the vector must
    // outlive every op that names it, the tape's included.
    LoggingOp(std::string tag, std::vector<std::string>& log, bool throw_in_backward = false)
        : tag_(std::move(tag)), log_(log), throw_in_backward_(throw_in_backward) {}
    ~LoggingOp() override { log_.push_back("~" + tag_); }
    void forward() override { log_.push_back("f" + tag_); }
    // Logs before throwing, so a log shows that an op was reached even when its backward failed.
    void backward() override {
        log_.push_back("b" + tag_);
        if (throw_in_backward_) throw std::runtime_error("backward of " + tag_);
    }

private:
    std::string tag_;
    std::vector<std::string>& log_;
    bool throw_in_backward_;
};

// Adds a constant into a tensor's gradient: shows which ops ran and that accumulations stay.
class AddGradOp : public Op {
public:
    // Keeps a raw pointer to a tensor in the tape's arena, so it relies on that tensor's address
    // staying put while the op is recorded.
    AddGradOp(Tensor* target, float amount) : target_(target), amount_(amount) {}
    void forward() override {}
    void backward() override { target_->grad.array() += amount_; }

private:
    Tensor* target_;
    float amount_;
};

// Exact comparison with no tolerance: fit only for values set with setConstant or sums of exactly
// representable floats.
bool all_equal(const Matrix& m, float v) { return (m.array() == v).all(); }

void zero_grad_covers_every_slot() {
    Tape tape(true);
    Tensor* a = tape.alloc_tensor(2, 2, true);
    Tensor* b = tape.alloc_tensor(3, 1, true);
    Tensor* c = tape.alloc_tensor(2, 2, false);
    a->grad.setConstant(5.0f);
    b->grad.setConstant(6.0f);
    c->grad = Matrix::Constant(2, 2, 8.0f);  // a flag-off tensor's buffer is not zero_grad's
    a->value.setConstant(1.0f);
    tape.reset();
    // After reset the first allocation is expected to return slot 0 again; b's slot is never
    // handed out again, so zeroing it shows that zero_grad reaches slots the cursor has not
    // reached.
    CHECK(tape.alloc_tensor(2, 2, true) == a);  // slot 0 again; slots 1 and 2 not handed out
    a->grad.setConstant(4.0f);
    tape.zero_grad();
    CHECK(a->grad.rows() == 2 && a->grad.cols() == 2 && all_equal(a->grad, 0.0f));
    CHECK(b->grad.rows() == 3 && b->grad.cols() == 1 && all_equal(b->grad, 0.0f));
    CHECK(all_equal(c->grad, 8.0f));
    CHECK(all_equal(a->value, 1.0f));  // values are not touched
}

void replay_order() {
    std::vector<std::string> log;
    Tape tape(true);
    tape.record_op(std::make_shared<LoggingOp>("A", log));
    tape.record_op(std::make_shared<LoggingOp>("B", log));
    tape.record_op(std::make_shared<LoggingOp>("C", log));
    tape.replay_forward();
    tape.replay_backward();
    tape.backward();
    // Forward replay is expected in record order, and both replay_backward and backward newest
    // first.
    CHECK((log == std::vector<std::string>{"fA", "fB", "fC", "bC", "bB", "bA", "bC", "bB", "bA"}));
}

void failing_op_stops_the_replay() {
    std::vector<std::string> log;
    Tape tape(true);
    Tensor* x = tape.alloc_tensor(1, 1, true);
    tape.record_op(std::make_shared<AddGradOp>(x, 100.0f));
    tape.record_op(std::make_shared<LoggingOp>("B", log, true));
    tape.record_op(std::make_shared<AddGradOp>(x, 1.0f));
    bool thrown = false;
    try {
        tape.replay_backward();
    } catch (const std::runtime_error& e) {
        thrown = std::string(e.what()) == "backward of B";
    }
    CHECK(thrown);
    // Backward runs newest first: the third op adds 1, B then throws, and the first op's 100 is
    // never added, so the grad (expected to start at 0) holds 1; op_count 3 shows a failed replay
    // keeps every op.
    CHECK(x->grad(0, 0) == 1.0f);  // the newest op ran, the oldest did not
    CHECK(tape.op_count() == 3);
}

void reset_and_destruction_release_ops_newest_first() {
    std::vector<std::string> log;
    {
        Tape tape(true);
        // The shared_ptrs are temporaries, so the tape holds the only reference and each
        // destructor runs as the tape lets go of its op.
        tape.record_op(std::make_shared<LoggingOp>("A", log));
        tape.record_op(std::make_shared<LoggingOp>("B", log));
        tape.reset();
        CHECK(tape.op_count() == 0);
        CHECK((log == std::vector<std::string>{"~B", "~A"}));
        tape.record_op(std::make_shared<LoggingOp>("C", log));
        tape.record_op(std::make_shared<LoggingOp>("D", log));
    }
    CHECK((log == std::vector<std::string>{"~B", "~A", "~D", "~C"}));
}

void non_recording_tape_keeps_no_op() {
    std::vector<std::string> log;
    Tape tape(false);
    auto op = std::make_shared<LoggingOp>("A", log);
    tape.record_op(op);
    // A use_count of 1 shows that the non-recording tape kept no copy of the op.
    CHECK(op.use_count() == 1);
    CHECK(tape.op_count() == 0);
    tape.backward();
    tape.replay_forward();
    CHECK(log.empty());
}

// Returns "<no exception>" when active() returned, so a CHECK against the error message fails
// whenever some tape is active.
std::string active_error() {
    try {
        Tape::active();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no exception>";
}

void scopes_nest_and_restore() {
    CHECK(Tape::active_or_null() == nullptr);
    CHECK(active_error() == "No active tape context.");
    Tape outer(true), inner(false);
    {
        TapeScope s1(outer);
        CHECK(&Tape::active() == &outer);
        {
            TapeScope s2(inner);
            CHECK(&Tape::active() == &inner);
        }
        CHECK(&Tape::active() == &outer);
        // The scope is left by unwinding, and outer must still be active afterwards.
        try {
            TapeScope s3(inner);
            throw std::runtime_error("leave by exception");
        } catch (const std::runtime_error&) {
        }
        CHECK(&Tape::active() == &outer);
    }
    CHECK(Tape::active_or_null() == nullptr);
    CHECK(active_error() == "No active tape context.");
}

void active_tape_is_per_thread() {
    Tape mine(true);
    TapeScope scope(mine);
    std::string other_thread;
    bool sees_its_own = false;
    std::thread worker([&] {
        other_thread = active_error();
        Tape theirs(true);
        TapeScope s(theirs);
        sees_its_own = &Tape::active() == &theirs;
    });
    // other_thread and sees_its_own are captured by reference, and join makes the worker's writes
    // visible before they are read.
    worker.join();
    CHECK(other_thread == "No active tape context.");
    CHECK(sees_its_own);
    CHECK(&Tape::active() == &mine);
}

// Only bad_alloc counts; any other exception reaches main and is reported there as unexpected.
bool throws_bad_alloc(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::bad_alloc&) {
        return true;
    }
    return false;
}

void failed_allocation_moves_nothing() {
    Tape tape(true);
    Tensor* first = tape.alloc_tensor(2, 2, true);
    first->value.setConstant(3.0f);
    // A fresh slot that cannot be allocated: the arena does not grow, the cursor stays.
    CHECK(throws_bad_alloc([&] { tape.alloc_tensor(INT_MAX, INT_MAX, false); }));
    // One slot: the failed allocation added none, and the next allocation takes slot 1.
    CHECK(tape.arena_size() == 1);
    Tensor* second = tape.alloc_tensor(1, 1, true);
    CHECK(tape.arena_size() == 2);
    // A recycled slot that cannot be reshaped keeps its buffers and the cursor stays.
    tape.reset();
    // After reset the cursor is back at first's slot, so this failing reshape targets first's
    // buffers.
    CHECK(throws_bad_alloc([&] { tape.alloc_tensor(INT_MAX, INT_MAX, true); }));
    CHECK(first->value.rows() == 2 && first->value.cols() == 2 && all_equal(first->value, 3.0f));
    CHECK(tape.alloc_tensor(2, 2, true) == first);
    CHECK(tape.alloc_tensor(1, 1, true) == second);
    // A slot handed out again with its flag on is expected to come back with a zeroed grad.
    CHECK(all_equal(first->grad, 0.0f));
}

void addresses_stay_put() {
    Tape tape(true);
    Tensor* first = tape.alloc_tensor(3, 3, true);
    first->value.setConstant(2.0f);
    const float* storage = first->value.data();
    std::vector<Tensor*> handed;
    // Twenty thousand slots make the arena grow many times, so existing slots and their buffers
    // must not move when it grows.
    for (int i = 0; i < 20000; ++i) handed.push_back(tape.alloc_tensor(1, 2, false));
    CHECK(first->value.data() == storage && all_equal(first->value, 2.0f));
    tape.reset();
    CHECK(tape.alloc_tensor(3, 3, true) == first);
    for (int i = 0; i < 20000; ++i) CHECK(tape.alloc_tensor(1, 2, false) == handed[i]);
    // 1 + 20000 slots: after reset every allocation reused a slot in the same order and none was
    // added.
    CHECK(tape.arena_size() == 20001);
}

}  // namespace

int main(int argc, char** argv) {
    // Name and function of each check, in the order they run and are listed.
    const std::vector<std::pair<std::string, void (*)()>> checks = {
        {"zero_grad_covers_every_slot", zero_grad_covers_every_slot},
        {"replay_order", replay_order},
        {"failing_op_stops_the_replay", failing_op_stops_the_replay},
        {"reset_and_destruction_release_ops_newest_first",
         reset_and_destruction_release_ops_newest_first},
        {"non_recording_tape_keeps_no_op", non_recording_tape_keeps_no_op},
        {"scopes_nest_and_restore", scopes_nest_and_restore},
        {"active_tape_is_per_thread", active_tape_is_per_thread},
        {"failed_allocation_moves_nothing", failed_allocation_moves_nothing},
        {"addresses_stay_put", addresses_stay_put},
    };
    // `--list` prints the names without running anything.
    if (argc > 1 && std::string(argv[1]) == "--list") {
        for (const auto& check : checks) std::printf("%s\n", check.first.c_str());
        return 0;
    }
    int failures = 0;
    // Every check runs even after earlier ones failed; a failing check is reported and the loop
    // goes on to the next.
    for (const auto& [name, run] : checks) {
        try {
            run();
            std::printf("%s ok\n", name.c_str());
            std::fflush(stdout);  // each result survives a later crash
        } catch (const CheckFailed& f) {
            ++failures;
            std::printf("%s FAIL %d: %s\n", name.c_str(), f.line, f.condition);
            std::fflush(stdout);
        } catch (const std::exception& e) {
            ++failures;
            std::printf("%s FAIL unexpected exception: %s\n", name.c_str(), e.what());
            std::fflush(stdout);
        }
    }
    // Exit status 1 when any check failed, 0 otherwise.
    return failures == 0 ? 0 : 1;
}
