#pragma once
// The floating-point mode of native computation.
//
// Subnormal floats (magnitudes below 1.2e-38) cost x86 cores a microcode assist per
// operation, around a hundred times a normal one. Adam with weight decay drives the weights of
// units that stopped learning into that range within a few thousand steps, after which every
// product that reads them crawls: an MNIST-sized model went from 0.4 s to 6 s per epoch. The
// training and prediction drivers therefore run with subnormals flushed to zero, as
// mainstream engines do; this changes results only below 1.2e-38.
//
// The mode is per thread: parallel regions hand the calling thread's mode to their workers,
// so results never depend on the thread count, and Python code called back from native loops
// runs in the mode its caller had.
#include <cstdint>

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace tarvic::runtime {

#if defined(__SSE__) || defined(_M_X64)
using FloatMode = unsigned int;
inline FloatMode current_float_mode() { return _mm_getcsr(); }
inline void set_float_mode(FloatMode mode) { _mm_setcsr(mode); }
// Flush-to-zero (results) and denormals-are-zero (operands).
constexpr FloatMode kFlushSubnormals = 0x8000u | 0x0040u;
#elif defined(__aarch64__)
using FloatMode = std::uint64_t;
inline FloatMode current_float_mode() {
    std::uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    return fpcr;
}
inline void set_float_mode(FloatMode mode) { __asm__ __volatile__("msr fpcr, %0" : : "r"(mode)); }
constexpr FloatMode kFlushSubnormals = std::uint64_t(1) << 24;  // FZ
#else
using FloatMode = unsigned int;
inline FloatMode current_float_mode() { return 0; }
inline void set_float_mode(FloatMode) {}
constexpr FloatMode kFlushSubnormals = 0;
#endif

// Sets a mode for the guard's lifetime and restores the previous one.
class FloatModeScope {
public:
    explicit FloatModeScope(FloatMode mode) : saved_(current_float_mode()) {
        if (mode != saved_) set_float_mode(mode);
    }
    ~FloatModeScope() {
        if (current_float_mode() != saved_) set_float_mode(saved_);
    }
    FloatModeScope(const FloatModeScope&) = delete;
    FloatModeScope& operator=(const FloatModeScope&) = delete;

private:
    FloatMode saved_;
};

namespace detail {
// The mode the thread had outside its outermost FlushSubnormals scope (valid while depth > 0).
inline thread_local FloatMode caller_mode = 0;
inline thread_local int flush_depth = 0;
}  // namespace detail

// Native computation with subnormals flushed to zero, for the guard's lifetime.
class FlushSubnormals {
public:
    FlushSubnormals() : scope_(enter()) {}
    ~FlushSubnormals() { --detail::flush_depth; }
    FlushSubnormals(const FlushSubnormals&) = delete;
    FlushSubnormals& operator=(const FlushSubnormals&) = delete;

private:
    static FloatMode enter() {
        const FloatMode mode = current_float_mode();
        if (detail::flush_depth++ == 0) detail::caller_mode = mode;
        return mode | kFlushSubnormals;
    }
    FloatModeScope scope_;
};

// Inside a FlushSubnormals scope, returns the thread to its caller's mode for the guard's
// lifetime (a call back into Python); elsewhere it changes nothing.
class CallerFloatMode {
public:
    CallerFloatMode()
        : scope_(detail::flush_depth > 0 ? detail::caller_mode : current_float_mode()) {}

private:
    FloatModeScope scope_;
};

}  // namespace tarvic::runtime
