#include "runtime/kernel_loader.h"

#include <dlfcn.h>
#ifdef __ELF__
#include <elf.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

extern char** environ;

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
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            all.emplace(*entry);
        return all;
    }
    const std::unordered_set<std::string> saved_;
};

#ifdef __ELF__
// dlopen maps a truncated object's segments past the end of its file, and the first touch of
// that memory raises SIGBUS rather than an error: an object cut short by an interrupted copy or
// a full disk must be refused before it is loaded. Anything else wrong is dlopen's to report.
void check_complete(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return;
    const std::streamoff end = file.tellg();
    if (end < 0) return;
    const auto size = static_cast<std::uint64_t>(end);
    const auto fits = [size](std::uint64_t offset, std::uint64_t length) {
        return length <= size && offset <= size - length;
    };
    Elf64_Ehdr header{};
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(&header), sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
        return;
    bool complete =
        fits(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr)) &&
        fits(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize);
    for (unsigned i = 0; complete && i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        file.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof(Elf64_Phdr)));
        complete = static_cast<bool>(file.read(reinterpret_cast<char*>(&segment), sizeof segment)) &&
                   (segment.p_type != PT_LOAD || fits(segment.p_offset, segment.p_filesz));
    }
    if (!complete)
        throw std::runtime_error("crv_core: cannot load its kernels: " + path + " is cut short (" +
                                 std::to_string(size) + " bytes); reinstall crv_core");
}
#else
void check_complete(const std::string&) {}
#endif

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
