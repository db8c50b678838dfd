#pragma once
// The import-time interpreter check: the version string must begin with the compiled
// major.minor and must not continue with a further digit ("3.110" is not "3.11").
#include <cstring>

namespace crv_bindings {

inline bool interpreter_version_matches(const char* version, const char* compiled) {
    if (version == nullptr || compiled == nullptr) return false;
    const std::size_t n = std::strlen(compiled);
    if (std::strncmp(version, compiled, n) != 0) return false;
    const char next = version[n];
    return !(next >= '0' && next <= '9');
}

}  // namespace crv_bindings
