#include "autograd/kernels.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tarvic::autograd {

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
#else
constexpr const char* kSets[] = {"generic"};
bool cpu_runs(const std::string&) { return true; }
#endif

KernelChoice g_choice;

std::string best_set() {
    for (const char* set : kSets)
        if (cpu_runs(set)) return set;
    return kSets[std::size(kSets) - 1];
}

// The set to load: the best one, or a lower one CRV_ISA names.
std::string chosen_set(const std::string& best) {
    const char* requested = std::getenv("CRV_ISA");
    if (requested == nullptr || *requested == '\0') return best;
    const std::string wanted = requested;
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

// The directory of the extension's own file.
std::string own_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_directory), &info) == 0 || info.dli_fname == nullptr)
        throw std::runtime_error("crv_core: cannot find the extension's own file");
    const std::string file = info.dli_fname;
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// The process's environment, put back as it was when the guard ends. libxsmm (in the AVX2 and
// AVX-512 objects) sets OMP_PROC_BIND=TRUE when it starts, unless it is set: every OpenMP runtime
// started afterwards (another library's, a child process's) would then pin its threads, the
// calling one included, to one core each.
class EnvironmentGuard {
public:
    EnvironmentGuard() {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            saved_.emplace_back(*entry);
    }
    ~EnvironmentGuard() {
        std::vector<std::string> added;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            const std::string now = *entry;
            bool kept = false;
            for (const std::string& before : saved_) kept = kept || before == now;
            if (!kept) added.push_back(now.substr(0, now.find('=')));
        }
        for (const std::string& name : added) unsetenv(name.c_str());
        for (const std::string& before : saved_) {
            const std::size_t equals = before.find('=');
            if (equals == std::string::npos) continue;
            const std::string name = before.substr(0, equals), value = before.substr(equals + 1);
            const char* now = std::getenv(name.c_str());
            if (now == nullptr || value != now) setenv(name.c_str(), value.c_str(), 1);
        }
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

private:
    std::vector<std::string> saved_;
};

void load() {
    EnvironmentGuard environment;
    KernelChoice choice;
    choice.best = best_set();
    const char* requested = std::getenv("CRV_ISA");
    choice.requested = requested != nullptr ? requested : "";
    choice.instruction_set = chosen_set(choice.best);
    choice.path = own_directory() + "/_crv_core_kernels/" + choice.instruction_set + ".so";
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

}  // namespace tarvic::autograd
