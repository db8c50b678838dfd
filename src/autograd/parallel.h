#pragma once
// Both cores for memory-bound elementwise passes over large matrices. Every element is
// computed exactly as on one thread, so results do not depend on the thread count.
#include <omp.h>

#include <Eigen/Core>
#include <algorithm>

#include "autograd/float_mode.h"
#include "autograd/matrix.h"

namespace tarvic::autograd {

// A process forked after the OpenMP runtime started its worker threads inherits the runtime's
// record of them but none of the threads, so its first parallel region would wait for them
// forever (multiprocessing's fork start method does exactly this). After a fork, the child
// computes on its one thread: every parallel region here asks the runtime how many threads it
// may use first. Registered once, at import.
void single_thread_in_forked_children();

// Below this many elements a pass stays on the calling thread: waking the second core costs
// more than the memory bandwidth it adds.
constexpr Eigen::Index kParallelElements = Eigen::Index(1) << 18;

// Calls body(begin, end) on consecutive blocks of [0, count), one block per thread when
// `elements` (the work the blocks cover) is large and no parallel region is active. Block
// edges are multiples of `align`. The body must not throw.
template <typename Body>
void for_blocks(Eigen::Index count, Eigen::Index elements, Eigen::Index align, Body&& body) {
    const int threads = omp_in_parallel() ? 1 : omp_get_max_threads();
    if (threads <= 1 || count < 2 * align || elements < kParallelElements) {
        body(Eigen::Index(0), count);
        return;
    }
    const Eigen::Index parts = std::min<Eigen::Index>(threads, count / align);
    const FloatMode mode = current_float_mode();
#pragma omp parallel num_threads(static_cast<int>(parts))
    {
        FloatModeScope caller_mode(mode);
        const Eigen::Index part = omp_get_thread_num(), used = omp_get_num_threads();
        const Eigen::Index step = (count / used + align - 1) / align * align;
        const Eigen::Index begin = std::min(count, part * step);
        const Eigen::Index end = part + 1 == used ? count : std::min(count, begin + step);
        if (end > begin) body(begin, end);
    }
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

}  // namespace tarvic::autograd
