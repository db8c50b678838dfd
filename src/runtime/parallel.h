#pragma once
// Both cores for independent chunks of work (large elementwise passes, split products, the
// convolution's sample blocks), on the engine's own thread pool. Results never depend on which
// thread computes a chunk: every chunk is computed exactly as it would be on the calling thread,
// and callers that combine chunk results (sums) combine them in chunk order.
//
// The pool is ours rather than OpenMP's because of shared machines: an OpenMP join waits for
// every thread of the team, so when another process holds the second core a split product ran
// at a tenth of its one-thread speed. Here the calling thread claims chunks itself and waits
// only for chunks a helper has already started; a helper that wakes late finds nothing left.
// Helpers that keep arriving late are not offered work for a while (team sizes follow the cores
// actually free), and idle helpers sleep after a short spin instead of holding a core.
#include <Eigen/Core>
#include <algorithm>
#include <type_traits>
#include <utility>

#include "runtime/float_mode.h"
#include "runtime/matrix.h"

namespace tarvic::runtime {

// The engine's thread count. Every parallel call of a thread uses at most max_threads()
// threads, the caller included:
//  - a limit set on the calling thread (set_thread_limit: a fit's or an estimator's n_threads),
//  - else the process's count (set_threads),
//  - else the default: OMP_NUM_THREADS when set, otherwise the cores this process may run on
//    (its CPU affinity, and its cgroup's CPU quota rounded up).
int max_threads();
// The default above, computed once.
int default_threads();
// Sets the process's count; 0 goes back to the default. n must be >= 0.
void set_threads(int n);
// The calling thread's own limit (0: none); returns the previous one. n must be >= 0.
int set_thread_limit(int n);

// Whether the calling thread is computing a chunk of a parallel call (nested calls run on it).
bool in_parallel_chunk();

// A process forked while the pool's threads run inherits none of them: after a fork the child
// starts a pool of its own when it first needs one. Registered once, at import.
void restart_pool_in_forked_children();

namespace detail {
using ChunkFunction = void (*)(void* context, Eigen::Index chunk, int slot);
void run_chunks(Eigen::Index chunks, ChunkFunction function, void* context);
}  // namespace detail

// Calls body(chunk, slot) once for every chunk in [0, chunks), on the calling thread and the
// pool's; slot (0 for the caller, below max_threads()) names the computing thread within this
// call, for scratch kept per thread. Runs every chunk on the calling thread when there is one
// thread or inside another parallel call. Every thread computes in the caller's floating-point
// mode. Returns when every chunk is done, rethrowing the exception of the lowest chunk that
// threw (the other chunks still run).
template <typename Body>
void parallel_chunks(Eigen::Index chunks, Body&& body) {
    auto call = [](void* context, Eigen::Index chunk, int slot) {
        (*static_cast<std::remove_reference_t<Body>*>(context))(chunk, slot);
    };
    detail::run_chunks(chunks, call, const_cast<void*>(static_cast<const void*>(&body)));
}

// Below this many elements a pass stays on the calling thread: waking the second core costs
// more than the memory bandwidth it adds.
constexpr Eigen::Index kParallelElements = Eigen::Index(1) << 18;
// Elements per chunk of a parallel pass: small enough that a thread can take over a slow
// one's share, large enough that claiming a chunk costs nothing measurable.
constexpr Eigen::Index kChunkElements = Eigen::Index(1) << 16;

// Calls body(begin, end) on consecutive blocks of [0, count) that cover it, in parallel when
// `elements` (the work the blocks cover) is large. Block edges are multiples of `align`.
// The body must not throw.
template <typename Body>
void for_blocks(Eigen::Index count, Eigen::Index elements, Eigen::Index align, Body&& body) {
    if (elements < kParallelElements || count < 2 * align || max_threads() <= 1 ||
        in_parallel_chunk()) {
        body(Eigen::Index(0), count);
        return;
    }
    const Eigen::Index units = (count + align - 1) / align;
    const Eigen::Index blocks = std::min<Eigen::Index>(
        units, std::max<Eigen::Index>(2, std::min<Eigen::Index>(16, elements / kChunkElements)));
    const Eigen::Index step = (units + blocks - 1) / blocks * align;
    parallel_chunks(blocks, [&](Eigen::Index block, int) {
        const Eigen::Index begin = std::min(count, block * step);
        const Eigen::Index end = std::min(count, begin + step);
        if (end > begin) body(begin, end);
    });
}

// Row blocks of a rows x cols matrix: body(first_row, row_count).
template <typename Body>
void for_row_blocks(Eigen::Index rows, Eigen::Index cols, Body&& body) {
    for_blocks(rows, rows * cols, 1,
               [&](Eigen::Index begin, Eigen::Index end) { body(begin, end - begin); });
}

// Blocks of a flat array of `size` elements, cut at multiples of 16 (whole vectors):
// body(begin, end).
template <typename Body>
void for_element_blocks(Eigen::Index size, Body&& body) {
    for_blocks(size, size, 16, body);
}

// m = 0, by both cores when m is large (a Matrix or a MatrixBuffer).
template <typename Dense>
void fill_zero(Dense& m) {
    float* data = m.data();
    for_element_blocks(m.size(), [data](Eigen::Index begin, Eigen::Index end) {
        std::fill(data + begin, data + end, 0.0f);
    });
}

}  // namespace tarvic::runtime
