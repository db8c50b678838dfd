#include "runtime/kernel_loader.h"

#include <dlfcn.h>
#if defined(__aarch64__) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif
#ifdef __APPLE__
#include <crt_externs.h>
#include <sys/sysctl.h>
#endif

#include <cstdlib>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "runtime/object_file.h"

#ifndef __APPLE__
extern char** environ;
#endif

namespace tarvic::runtime {

namespace detail {
std::atomic<const kernels::Table*> g_kernels{nullptr};
}  // namespace detail

namespace {

#if defined(__x86_64__)
// Widest first. x86-64-v3 is AVX2 with FMA, BMI1/2, F16C, MOVBE; v4 adds AVX-512 F/BW/CD/DQ/VL
// (the CPU check covers the operating system's support for the wider registers too).
constexpr const char* kSets[] = {"avx512", "avx2", "x86-64"};

bool cpu_runs(const std::string& set) {
    __builtin_cpu_init();
    if (set == "avx512") return __builtin_cpu_supports("x86-64-v4");
    if (set == "avx2") return __builtin_cpu_supports("x86-64-v3");
    return true;
}
#elif defined(__aarch64__)
// NEON (Advanced SIMD) is part of armv8-a. No later level is worth a set of its own: GCC 12
// emits the same instructions for armv8.2-a+dotprod (its dot products are integer ones), and
// an SVE build keeps the product kernels on NEON.
constexpr const char* kSets[] = {"armv8-a"};

bool cpu_runs(const std::string&) {
#if defined(__linux__)
    const unsigned long needed = HWCAP_FP | HWCAP_ASIMD;
    return (getauxval(AT_HWCAP) & needed) == needed;
#elif defined(__APPLE__)
    int neon = 0;
    std::size_t length = sizeof neon;
    return sysctlbyname("hw.optional.neon", &neon, &length, nullptr, 0) == 0 && neon != 0;
#else
    return true;
#endif
}
#else
constexpr const char* kSets[] = {"generic"};
bool cpu_runs(const std::string&) { return true; }
#endif

KernelChoice g_choice;

std::string best_set() {
    for (const char* set : kSets)
        if (cpu_runs(set)) return set;
    const std::string baseline = kSets[std::size(kSets) - 1];
    throw std::runtime_error("crv_core: this CPU lacks the instructions of its kernels' baseline "
                             "set (" + baseline + ")");
}

// The set to load: the best one, or a lower one that `wanted` (CRV_ISA) names.
std::string chosen_set(const std::string& best, const std::string& wanted) {
    if (wanted.empty()) return best;
    bool known = false, reached_best = false;
    for (const char* set : kSets) {
        reached_best = reached_best || best == set;
        if (wanted != set) continue;
        known = true;
        if (reached_best) return wanted;  // at or below the best
    }
    if (!known) {
        std::string names;
        for (const char* set : kSets) names += std::string(names.empty() ? "" : ", ") + set;
        throw std::invalid_argument("CRV_ISA must be one of " + names + ", got '" + wanted + "'");
    }
    return best;  // the CPU lacks it: its best
}

// The directory of the engine library's own file, where the kernel objects lie.
std::string own_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_directory), &info) == 0 || info.dli_fname == nullptr)
        throw std::runtime_error("crv_core: cannot find the engine library's own file");
    const std::string file = info.dli_fname;
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// A macOS shared object sees the environment only through the C runtime's accessor.
char** process_environment() {
#ifdef __APPLE__
    return *_NSGetEnviron();
#else
    return environ;
#endif
}

// The process's environment, put back as it was when the guard ends. libxsmm (in the AVX2 and
// AVX-512 objects) sets OMP_PROC_BIND=TRUE when it starts, unless it is set: every OpenMP runtime
// started afterwards (another library's, a child process's) would then pin its threads, the
// calling one included, to one core each.
class EnvironmentGuard {
public:
    EnvironmentGuard() : saved_(entries()) {}
    // Only the entries that differ are touched: unset what is new or changed, then put back
    // what is gone or changed.
    ~EnvironmentGuard() {
        const std::unordered_set<std::string> now = entries();
        for (const std::string& entry : now)
            if (saved_.count(entry) == 0) unsetenv(entry.substr(0, entry.find('=')).c_str());
        for (const std::string& entry : saved_) {
            const std::size_t equals = entry.find('=');
            if (now.count(entry) == 0 && equals != std::string::npos)
                setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
        }
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    static std::unordered_set<std::string> entries() {
        std::unordered_set<std::string> all;
        for (char** entry = process_environment(); entry != nullptr && *entry != nullptr; ++entry)
            all.emplace(*entry);
        return all;
    }
    const std::unordered_set<std::string> saved_;
};

// A file cut short must be refused before it is mapped (runtime/object_file.h).
void check_complete(const std::string& path) {
#if defined(__APPLE__)
    check_macho_complete(path);
#elif defined(__ELF__)
    check_elf_complete(path);
#else
    (void)path;
#endif
}

void load() {
    EnvironmentGuard environment;
    KernelChoice choice;
    choice.best = best_set();
    const char* requested = std::getenv("CRV_ISA");
    choice.requested = requested != nullptr ? requested : "";
    choice.instruction_set = chosen_set(choice.best, choice.requested);
    choice.path = own_directory() + "/" + choice.instruction_set + ".so";
    check_complete(choice.path);
    void* handle = dlopen(choice.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        throw std::runtime_error("crv_core: cannot load its kernels: " + std::string(dlerror()));
    using Entry = const kernels::Table* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "crv_kernel_table"));
    const kernels::Table* table = entry != nullptr ? entry() : nullptr;
    if (table == nullptr || table->version != kernels::kTableVersion)
        throw std::runtime_error("crv_core: " + choice.path +
                                 " is not the kernel object of this build");
    choice.products = table->products;
    g_choice = choice;
    detail::g_kernels.store(table, std::memory_order_release);
}

}  // namespace

namespace detail {
const kernels::Table& load_kernels_once() {
    static std::mutex loading;
    std::lock_guard<std::mutex> lock(loading);
    if (g_kernels.load(std::memory_order_acquire) == nullptr) load();
    return *g_kernels.load(std::memory_order_acquire);
}
}  // namespace detail

KernelChoice kernel_choice() {
    kernels();
    return g_choice;
}

}  // namespace tarvic::runtime
