#include "runtime/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarvic::runtime {

namespace {

using Eigen::Index;
using Clock = std::chrono::steady_clock;

// --- thread counts -----------------------------------------------------------------------------

std::atomic<int> process_threads{0};  // 0: the default
thread_local int thread_limit = 0;    // 0: none
thread_local bool inside_chunk = false;

// The first number of OMP_NUM_THREADS ("4" or "4,2"), or 0.
int threads_from_environment() {
    const char* text = std::getenv("OMP_NUM_THREADS");
    if (text == nullptr) return 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return end != text && n > 0 ? static_cast<int>(std::min<long>(n, 1024)) : 0;
}

// The CPU quota of the cgroup (v2) this process runs in, in whole cores rounded up, or 0 when
// there is none: the quota is cpu.max's "quota period" of the process's cgroup or any parent.
int cores_from_cgroup_quota() {
    std::ifstream membership("/proc/self/cgroup");
    std::string line, path;
    while (std::getline(membership, line))
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    if (path.empty()) return 0;
    int cores = 0;
    for (;;) {
        std::ifstream limit("/sys/fs/cgroup" + path + "/cpu.max");
        std::string quota;
        double period = 0;
        if (limit >> quota >> period && quota != "max" && period > 0) {
            const int here = std::max(1, static_cast<int>(std::ceil(std::stod(quota) / period)));
            cores = cores == 0 ? here : std::min(cores, here);
        }
        if (path.empty() || path == "/") break;
        const auto slash = path.find_last_of('/');
        path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    return cores;
}

int cores_available() {
    int cores = static_cast<int>(std::thread::hardware_concurrency());
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
    try {
        const int quota = cores_from_cgroup_quota();
        if (quota > 0) cores = std::min(cores, quota);
    } catch (const std::exception&) {
        // An unreadable quota leaves the affinity's count.
    }
#endif
    return std::max(1, cores);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// --- the pool ----------------------------------------------------------------------------------

// How long an idle helper keeps polling for the next call before it sleeps. Long enough to span
// the serial stretch between two parallel calls of one training step (a bias or an optimizer
// step), short enough that a helper does not hold a core another process needs for long.
// Measured against no spin at all, beside one spinning process (bench/README.md): waking a
// sleeping helper for every call made workloads 1, 5 and 6 take 12-29% longer (4: 23% less).
constexpr auto kHelperSpin = std::chrono::microseconds(100);
// How long a caller polls for helpers to finish their last chunks before it sleeps.
constexpr auto kCallerSpin = std::chrono::microseconds(20);
// A caller that waited this long (and longer than half its own time in the call) for blocks a
// helper had started met a helper whose core is busy with other work. A helper that merely
// wakes too late to take a block costs the caller nothing and is not counted.
constexpr auto kLateAfter = std::chrono::microseconds(200);
// After a late helper, calls run on the caller alone for this long, doubled for every further
// late helper up to 2^kMaxSoloDoublings times; a call long enough to judge whose helpers were
// in time halves it again.
constexpr auto kFirstSolo = std::chrono::milliseconds(2);
constexpr int kMaxSoloDoublings = 6;  // 128 ms

constexpr int kMaxOpenJobs = 64;

struct Job {
    detail::ChunkFunction function;
    void* context;
    Index chunks;
    FloatMode mode;
    int helpers_wanted;
    std::atomic<Index> next{0};
    std::atomic<int> active{0};  // helpers that joined and have not left (changed under lock)
    int joined = 0;               // under the pool's lock
    bool caller_sleeping = false;  // under the pool's lock
    std::mutex failure_lock;
    std::exception_ptr failure;
    Index failed_chunk;
};

// Claims and computes chunks of `job` until none is left.
void work_on(Job& job, int slot) {
    const bool was_inside = inside_chunk;
    inside_chunk = true;
    for (;;) {
        const Index chunk = job.next.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= job.chunks) break;
        try {
            job.function(job.context, chunk, slot);
        } catch (...) {
            // The failure of the lowest chunk wins, whichever thread got there first.
            std::lock_guard<std::mutex> lock(job.failure_lock);
            if (chunk < job.failed_chunk) {
                job.failed_chunk = chunk;
                job.failure = std::current_exception();
            }
        }
    }
    inside_chunk = was_inside;
}

struct Pool {
    std::mutex lock;
    std::condition_variable work_posted;  // helpers sleep on it
    std::condition_variable job_left;     // callers waiting for helpers sleep on it
    std::atomic<unsigned> generation{0};  // bumped by every posted job
    Job* open[kMaxOpenJobs] = {};
    int open_count = 0;
    int helpers = 0;   // threads started
    int sleeping = 0;  // helpers waiting on work_posted
    // Until when calls run without helpers (steady clock, ns), and how often it has doubled.
    std::atomic<std::int64_t> solo_until{0};
    std::atomic<int> solo_doublings{-1};

    // The first open job that wants another helper and still has chunks; under the lock.
    Job* job_to_help() {
        for (int i = 0; i < open_count; ++i) {
            Job* job = open[i];
            if (job->joined < job->helpers_wanted &&
                job->next.load(std::memory_order_relaxed) < job->chunks)
                return job;
        }
        return nullptr;
    }

    void helper_loop() {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            if (Job* job = job_to_help()) {
                const int slot = 1 + job->joined++;
                job->active.fetch_add(1, std::memory_order_relaxed);
                held.unlock();
                {
                    FloatModeScope caller_mode(job->mode);
                    work_on(*job, slot);
                }
                held.lock();
                // The job stays valid until its caller sees `active` reach 0 under this lock.
                job->active.fetch_sub(1, std::memory_order_release);
                if (job->caller_sleeping) job_left.notify_all();
                continue;
            }
            // Nothing to do: poll briefly for the next job, then sleep.
            const unsigned seen = generation.load(std::memory_order_acquire);
            held.unlock();
            const auto stop = Clock::now() + kHelperSpin;
            while (generation.load(std::memory_order_acquire) == seen && Clock::now() < stop)
                for (int i = 0; i < 32; ++i) cpu_relax();
            held.lock();
            if (generation.load(std::memory_order_relaxed) == seen) {
                ++sleeping;
                work_posted.wait(held, [&] {
                    return generation.load(std::memory_order_relaxed) != seen;
                });
                --sleeping;
            }
        }
    }

    // Opens `job` to helpers, starting threads up to `wanted`; false when it cannot.
    bool post(Job& job, int wanted) {
        bool wake;
        {
            std::lock_guard<std::mutex> held(lock);
            if (open_count == kMaxOpenJobs) return false;
            while (helpers < wanted) {
                try {
                    std::thread([this] { helper_loop(); }).detach();
                } catch (const std::system_error&) {
                    break;  // no more threads: fewer helpers
                }
                ++helpers;
            }
            if (helpers == 0) return false;
            open[open_count++] = &job;
            generation.fetch_add(1, std::memory_order_release);
            wake = sleeping > 0;
        }
        if (wake) work_posted.notify_all();
        return true;
    }

    // Closes `job` to new helpers and waits for the ones computing its last chunks.
    void close(Job& job) {
        std::unique_lock<std::mutex> held(lock);
        for (int i = 0; i < open_count; ++i)
            if (open[i] == &job) {
                open[i] = open[--open_count];
                break;
            }
        job.helpers_wanted = 0;
        if (job.active.load(std::memory_order_acquire) == 0) return;
        held.unlock();
        const auto stop = Clock::now() + kCallerSpin;
        while (job.active.load(std::memory_order_acquire) != 0 && Clock::now() < stop)
            for (int i = 0; i < 16; ++i) cpu_relax();
        held.lock();  // also waits out a helper still inside its last critical section
        if (job.active.load(std::memory_order_acquire) == 0) return;
        job.caller_sleeping = true;
        job_left.wait(held, [&] { return job.active.load(std::memory_order_acquire) == 0; });
    }

    bool solo(Clock::time_point now) const {
        return now.time_since_epoch().count() < solo_until.load(std::memory_order_relaxed);
    }

    // Helpers were late: calls stay on their caller for a while, longer each time.
    void helpers_late(Clock::time_point now) {
        const int doublings =
            std::min(kMaxSoloDoublings, solo_doublings.load(std::memory_order_relaxed) + 1);
        solo_doublings.store(doublings, std::memory_order_relaxed);
        const auto wait = std::chrono::duration_cast<Clock::duration>(kFirstSolo) * (1 << doublings);
        solo_until.store((now + wait).time_since_epoch().count(), std::memory_order_relaxed);
    }

    void helpers_in_time() {
        const int doublings = solo_doublings.load(std::memory_order_relaxed);
        if (doublings >= 0) solo_doublings.store(doublings - 1, std::memory_order_relaxed);
    }
};

// Never destroyed: helpers may still sleep on it while the process exits.
Pool* pool = new Pool();

void start_new_pool_in_child() {
    // The parent's helpers do not exist here; their pool (and its lock, possibly held by one of
    // them at the fork) is abandoned.
    pool = new Pool();
}

}  // namespace

int default_threads() {
    static const int threads = [] {
        const int from_environment = threads_from_environment();
        return from_environment > 0 ? from_environment : cores_available();
    }();
    return threads;
}

int max_threads() {
    if (thread_limit > 0) return thread_limit;
    const int set = process_threads.load(std::memory_order_relaxed);
    return set > 0 ? set : default_threads();
}

void set_threads(int n) { process_threads.store(std::max(0, n), std::memory_order_relaxed); }

int set_thread_limit(int n) {
    const int before = thread_limit;
    thread_limit = std::max(0, n);
    return before;
}

bool in_parallel_chunk() { return inside_chunk; }

void restart_pool_in_forked_children() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &start_new_pool_in_child); });
}

namespace detail {

void run_chunks(Index chunks, ChunkFunction function, void* context) {
    if (chunks <= 0) return;
    const int threads = inside_chunk ? 1 : max_threads();
    const auto start = Clock::now();
    Pool& threads_pool = *pool;
    if (threads <= 1 || chunks == 1 || threads_pool.solo(start)) {
        for (Index chunk = 0; chunk < chunks; ++chunk) function(context, chunk, 0);
        return;
    }
    Job job;
    job.function = function;
    job.context = context;
    job.chunks = chunks;
    job.mode = current_float_mode();
    job.helpers_wanted = static_cast<int>(std::min<Index>(threads - 1, chunks - 1));
    job.failed_chunk = chunks;
    if (!threads_pool.post(job, job.helpers_wanted)) {
        for (Index chunk = 0; chunk < chunks; ++chunk) function(context, chunk, 0);
        return;
    }
    work_on(job, 0);
    const auto claimed = Clock::now();
    threads_pool.close(job);
    // Judge the helpers by this call: late when the caller then waited long for blocks they
    // had started. (Leaving helpers out as well when they merely woke too late to take a block
    // made predict take 30-37% longer beside other work: bench/README.md.)
    const auto finished = Clock::now();
    if (finished - claimed > std::max<Clock::duration>(kLateAfter, (claimed - start) / 2))
        threads_pool.helpers_late(finished);
    else if (claimed - start >= kLateAfter)
        threads_pool.helpers_in_time();
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace detail

}  // namespace tarvic::runtime
