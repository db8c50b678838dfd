// OpenBLAS's cblas_sgemm, loaded at run time so one program measures two builds:
//   OPENBLAS_LIB=libopenblas.so.0 (Debian's 0.3.21, 32-bit integers, the system alternative)
//   OPENBLAS_LIB=.../numpy.libs/libscipy_openblas64_-*.so (NumPy's bundled OpenBLAS 0.3.31,
//     64-bit integers, symbols prefixed "scipy_" and suffixed "64_")
// Threads: openblas_set_num_threads; OpenBLAS decides itself when to use them.
#include <dlfcn.h>

#include <cstdint>

#include "harness.h"

namespace {
// Standard CBLAS values for CblasRowMajor, CblasNoTrans and CblasTrans, passed as plain ints
// because no CBLAS header is included.
enum { kRowMajor = 101, kNoTrans = 111, kTrans = 112 };
using sgemm32_t = void (*)(int, int, int, int32_t, int32_t, int32_t, float, const float*, int32_t,
                           const float*, int32_t, float, float*, int32_t);
using sgemm64_t = void (*)(int, int, int, int64_t, int64_t, int64_t, float, const float*, int64_t,
                           const float*, int64_t, float, float*, int64_t);
// library_init sets at most one of these, and multiply() prefers sgemm64.
sgemm32_t sgemm32 = nullptr;
sgemm64_t sgemm64 = nullptr;
// Replaced in library_init by "openblas-", the version and the core name.
std::string name = "openblas";

// Looks up the plain name first, then the prefixed and suffixed one; the result is null if neither
// exists.
void* symbol(void* lib, const char* plain, const char* scipy) {
    void* f = dlsym(lib, plain);
    return f ? f : dlsym(lib, scipy);
}
}  // namespace

const char* library_name() { return name.c_str(); }

void library_init(int threads) {
    const char* path = std::getenv("OPENBLAS_LIB");
    // RTLD_NOW resolves every symbol at load, and RTLD_LOCAL keeps this library's symbols out of
    // the global namespace.
    void* lib = dlopen(path ? path : "libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "cannot load %s: %s\n", path ? path : "libopenblas.so.0", dlerror());
        std::exit(1);
    }
    // The 64-bit-integer entry point is tried first; cblas_sgemm is looked up only when it is
    // absent.
    sgemm64 = reinterpret_cast<sgemm64_t>(dlsym(lib, "scipy_cblas_sgemm64_"));
    if (!sgemm64) sgemm32 = reinterpret_cast<sgemm32_t>(dlsym(lib, "cblas_sgemm"));
    auto set_threads = reinterpret_cast<void (*)(int)>(
        symbol(lib, "openblas_set_num_threads", "scipy_openblas_set_num_threads64_"));
    auto corename = reinterpret_cast<const char* (*)()>(
        symbol(lib, "openblas_get_corename", "scipy_openblas_get_corename64_"));
    auto config = reinterpret_cast<const char* (*)()>(
        symbol(lib, "openblas_get_config", "scipy_openblas_get_config64_"));
    // The sgemm and thread-setting functions are required; config and corename are optional and
    // fall back to "?".
    if (!(sgemm32 || sgemm64) || !set_threads) {
        std::fprintf(stderr, "no cblas_sgemm in %s\n", path);
        std::exit(1);
    }
    set_threads(threads);
    // Takes the word after "OpenBLAS " up to the next space, so a config of "OpenBLAS 0.3.21
    // DYNAMIC_ARCH" gives "0.3.21"; with no space after it, substr takes the rest.
    std::string version = config ? config() : "";
    const auto at = version.find("OpenBLAS ");
    version = at == std::string::npos ? "?" : version.substr(at + 9, version.find(' ', at + 9) - at - 9);
    name = "openblas-" + version + "-" + (corename ? corename() : "?");
}

// The thread argument is ignored because the count was set once in library_init; beta() is 0 to
// assign and 1 to accumulate.
void multiply(Product& p, int) {
    const int ta = p.s.a_t ? kTrans : kNoTrans, tb = p.s.b_t ? kTrans : kNoTrans;
    if (sgemm64)
        sgemm64(kRowMajor, ta, tb, p.s.m, p.s.n, p.s.k, p.alpha, p.a.data(), p.lda(), p.b.data(),
                p.ldb(), p.beta(), p.c.data(), p.ldc());
    else
        sgemm32(kRowMajor, ta, tb, static_cast<int32_t>(p.s.m), static_cast<int32_t>(p.s.n),
                static_cast<int32_t>(p.s.k), p.alpha, p.a.data(), static_cast<int32_t>(p.lda()),
                p.b.data(), static_cast<int32_t>(p.ldb()), p.beta(), p.c.data(),
                static_cast<int32_t>(p.ldc()));
}
