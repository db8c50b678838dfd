#include "autograd/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tarvic::autograd {

namespace {

using Eigen::Index;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_forked{false};
thread_local bool t_in_chunk = false;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

int configured_threads() {
    // OMP_NUM_THREADS="4" or "4,2": the first entry, as the OpenMP runtimes read it.
    if (const char* text = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (end != text && value >= 1) return static_cast<int>(std::min<long>(value, 256));
    }
    cpu_set_t cpus;
    if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        return std::max(1, std::min(CPU_COUNT(&cpus), 256));
    return static_cast<int>(std::max(1u, std::min(std::thread::hardware_concurrency(), 256u)));
}

// How long an idle worker keeps polling for the next call before it sleeps, and how long a
// caller polls for a worker's last chunk before it sleeps. The parallel calls of one training
// step follow each other within microseconds, so a short poll usually catches the next one; a
// longer one would burn a core that other processes of a shared machine need. Chosen by
// measurement (bench/README.md, "Threads").
constexpr auto kWorkerPoll = std::chrono::microseconds(50);
constexpr auto kCallerPoll = std::chrono::microseconds(50);

// Polls `ready` until it holds or `limit` has passed; returns whether it holds.
template <typename Ready>
bool poll(Ready&& ready, Clock::duration limit) {
    if (ready()) return true;
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            cpu_relax();
            if (ready()) return true;
        }
        if (Clock::now() >= until) return false;
    }
}

// One call's chunks are claimed under the mutex, one at a time (a claim costs far less than the
// smallest chunk the engine hands out). The call's id guards against a worker that wakes after
// the call ended: it finds another id, or no chunk left, and claims nothing.
class Pool {
public:
    explicit Pool(int threads) : threads_(threads) {}

    int threads() const { return threads_; }
    bool try_acquire() { return !busy_.exchange(true, std::memory_order_acquire); }
    void release() { busy_.store(false, std::memory_order_release); }

    void run(Index chunks, detail::ChunkFunction function, void* context) {
        start_workers();
        std::uint64_t id;
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            id = ++last_id_;
            job_id_ = id;
            chunks_ = chunks;
            next_ = 0;
            done_.store(0, std::memory_order_relaxed);
            function_ = function;
            context_ = context;
            mode_ = current_float_mode();
            failure_ = nullptr;
            posted_.store(id, std::memory_order_release);
            wake = sleepers_ > 0;
        }
        if (wake) work_ready_.notify_all();
        t_in_chunk = true;
        work(id, 0);
        t_in_chunk = false;
        wait_until_done(chunks);
        std::exception_ptr failure;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failure = std::move(failure_);
            failure_ = nullptr;
            job_id_ = 0;
        }
        if (failure) std::rethrow_exception(failure);
    }

private:
    void start_workers() {
        if (started_) return;
        started_ = true;
        for (int slot = 1; slot < threads_; ++slot) {
            try {
                std::thread([this, slot] { worker(slot); }).detach();
            } catch (const std::system_error&) {
                break;  // fewer workers: the callers take their chunks
            }
        }
    }

    // Claims and computes chunks of call `id` until none is left.
    void work(std::uint64_t id, int slot) {
        for (;;) {
            Index chunk, total;
            detail::ChunkFunction function;
            void* context;
            FloatMode mode;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (job_id_ != id || next_ >= chunks_) return;
                chunk = next_++;
                total = chunks_;
                function = function_;
                context = context_;
                mode = mode_;
            }
            try {
                FloatModeScope caller_mode(mode);
                function(context, chunk, slot);
            } catch (...) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!failure_) failure_ = std::current_exception();
            }
            // The call cannot end before this chunk is counted, so `total` is still its count.
            if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == total) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (caller_waiting_) all_done_.notify_one();
            }
        }
    }

    void wait_until_done(Index chunks) {
        auto finished = [&] { return done_.load(std::memory_order_acquire) >= chunks; };
        if (poll(finished, kCallerPoll)) return;
        std::unique_lock<std::mutex> lock(mutex_);
        caller_waiting_ = true;
        all_done_.wait(lock, finished);
        caller_waiting_ = false;
    }

    [[noreturn]] void worker(int slot) {
        t_in_chunk = true;
        std::uint64_t seen = 0;
        for (;;) {
            auto posted = [&] { return posted_.load(std::memory_order_acquire) != seen; };
            if (!poll(posted, kWorkerPoll)) {
                std::unique_lock<std::mutex> lock(mutex_);
                ++sleepers_;
                work_ready_.wait(lock, posted);
                --sleepers_;
            }
            seen = posted_.load(std::memory_order_acquire);
            if (!g_forked.load(std::memory_order_relaxed)) work(seen, slot);
        }
    }

    const int threads_;
    std::atomic<bool> busy_{false};
    bool started_ = false;  // only the pool's holder reads or writes it

    std::mutex mutex_;
    std::condition_variable work_ready_, all_done_;
    std::atomic<std::uint64_t> posted_{0};
    std::atomic<Index> done_{0};
    // Guarded by mutex_.
    std::uint64_t last_id_ = 0, job_id_ = 0;
    Index chunks_ = 0, next_ = 0;
    detail::ChunkFunction function_ = nullptr;
    void* context_ = nullptr;
    FloatMode mode_{};
    std::exception_ptr failure_;
    int sleepers_ = 0;
    bool caller_waiting_ = false;
};

// Created on first use and never destroyed: its workers may still be waiting on it while the
// process exits.
Pool& pool() {
    static Pool* instance = new Pool(configured_threads());
    return *instance;
}

void compute_on_one_thread() { g_forked.store(true, std::memory_order_relaxed); }

}  // namespace

void single_thread_in_forked_children() {
    static std::once_flag registered;
    std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, &compute_on_one_thread); });
}

int max_threads() {
    if (g_forked.load(std::memory_order_relaxed)) return 1;
    return pool().threads();
}

bool in_parallel_chunk() { return t_in_chunk; }

namespace detail {

void run_chunks(Index chunks, ChunkFunction function, void* context) {
    if (chunks <= 0) return;
    Pool& shared = pool();
    if (chunks == 1 || t_in_chunk || max_threads() <= 1 || !shared.try_acquire()) {
        for (Index chunk = 0; chunk < chunks; ++chunk) function(context, chunk, 0);
        return;
    }
    struct Release {
        Pool& pool;
        ~Release() { pool.release(); }
    } release{shared};
    shared.run(chunks, function, context);
}

}  // namespace detail

}  // namespace tarvic::autograd
