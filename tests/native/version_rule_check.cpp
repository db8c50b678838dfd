// Feeds interpreter version strings to the import-time version rule.
// Usage: version_rule_check COMPILED VERSION...
// Prints one line per VERSION: "1" when the rule accepts it, "0" when it refuses it.
// Exits non-zero when the rule mishandles a null string.
#include <cstdio>

#include "bindings/version_check.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMPILED VERSION...\n", argv[0]);
        return 2;
    }
    if (crv_bindings::interpreter_version_matches(nullptr, argv[1]) ||
        crv_bindings::interpreter_version_matches(argv[1], nullptr)) {
        std::fprintf(stderr, "a null version string was accepted\n");
        return 1;
    }
    for (int i = 2; i < argc; ++i)
        std::printf("%d\n", crv_bindings::interpreter_version_matches(argv[i], argv[1]) ? 1 : 0);
    return 0;
}
