// Runs the kernel loader's file checks (runtime/object_file.h) on one file, so that the macOS
// branch is tested on Linux too: `object_file_check elf|macho PATH` prints "complete", or the
// check's message.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "runtime/object_file.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s elf|macho PATH\n", argv[0]);
        return 2;
    }
    try {
        if (std::strcmp(argv[1], "macho") == 0) {
            tarvic::runtime::check_macho_complete(argv[2]);
#ifdef __ELF__
        } else if (std::strcmp(argv[1], "elf") == 0) {
            tarvic::runtime::check_elf_complete(argv[2]);
#endif
        } else {
            std::fprintf(stderr, "unknown format %s\n", argv[1]);
            return 2;
        }
        std::puts("complete");
    } catch (const std::runtime_error& error) {
        std::puts(error.what());
    }
    return 0;
}
