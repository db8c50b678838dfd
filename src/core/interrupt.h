#pragma once
// Native loops that run for long without the interpreter give Python's signal handlers (the
// KeyboardInterrupt of Ctrl-C above all) a chance to run between batches.
#include <chrono>
#include <exception>

namespace tarvic::core {

// What a loop sees when a signal handler raised: it stops between two batches, with the graph
// consistent and reusable. The bindings throw a subclass that carries the Python exception.
class Interrupted : public std::exception {
public:
    const char* what() const noexcept override { return "interrupted by a signal handler"; }
};

// Runs pending signal handlers, throwing an Interrupted when one raised. Called without the
// interpreter lock, it takes the lock itself. Set once, by the bindings.
using SignalCheck = void (*)();
void set_signal_check(SignalCheck check);

// Calls the signal check from a loop at most every kInterval: a clock read per call costs
// nanoseconds, and taking the interpreter lock twenty times a second costs nothing measurable,
// while a Ctrl-C is answered within a batch plus 50 ms.
class SignalPoll {
public:
    static constexpr std::chrono::milliseconds kInterval{50};
    void operator()() {
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        next_ = now + kInterval;
        check();
    }

private:
    static void check();
    std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + kInterval;
};

}  // namespace tarvic::core
