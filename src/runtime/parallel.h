#pragma once
// Both cores for independent chunks of work (large elementwise passes, split products, the
// convolution's sample blocks), on the OpenMP threads. Results never depend on which thread
// computes a chunk: every chunk is computed exactly as it would be on the calling thread, and
// callers that combine chunk results (sums) combine them in chunk order.
#include <omp.h>

#include <Eigen/Core>
#include <algorithm>
#include <type_traits>
#include <utility>

#include "runtime/float_mode.h"
#include "runtime/matrix.h"

namespace tarvic::runtime {

// A process forked after the OpenMP runtime started its worker threads inherits the runtime's
// record of them but none of the threads, so its first parallel region would wait for them
// forever (multiprocessing's fork start method does exactly this). After a fork, the child
// computes on its one thread. Registered once, at import.
void single_thread_in_forked_children();

// How many threads a parallel call may use (the OpenMP runtime's count for the calling thread).
inline int max_threads() { return omp_get_max_threads(); }

// Whether the calling thread is computing a chunk of a parallel call (nested calls run on it).
inline bool in_parallel_chunk() { return omp_in_parallel() != 0; }

namespace detail {
using ChunkFunction = void (*)(void* context, Eigen::Index chunk, int slot);
void run_chunks(Eigen::Index chunks, ChunkFunction function, void* context);
}  // namespace detail

// Calls body(chunk, slot) once for every chunk in [0, chunks), on the calling thread and the
// OpenMP threads; slot (0 for the caller, below max_threads()) names the computing thread, for
// scratch kept per thread. Runs every chunk on the calling thread when there is one thread or
// inside another parallel call. Every thread
// computes in the caller's floating-point mode. Returns when every chunk is done, rethrowing
// the first exception a chunk threw (the other chunks still run).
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
