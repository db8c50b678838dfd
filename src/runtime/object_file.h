#pragma once
// Checks of a kernel object's file before it is loaded (runtime/kernel_loader.cpp).
//
// The loaders map a shared object's segments straight from its file. On Linux, a segment that
// lies past the end of a file cut short (an interrupted copy, a full disk) maps anyway, and the
// first touch of it raises SIGBUS instead of an error; so an object must be found complete
// before it is loaded. Both checks read the file's own headers only, and say nothing of files
// that are not of their format: whatever else is wrong with a file is the loader's to report.
#include <string>

namespace tarvic::runtime {

#ifdef __ELF__
// Throws std::runtime_error naming the file when an ELF object's program or section headers,
// or a loadable segment, reach past its end.
void check_elf_complete(const std::string& path);
#endif

// The same for a Mach-O object (macOS): a thin 64-bit one, or each slice of a universal
// (fat) one, with its load commands and every LC_SEGMENT_64 inside its file. Written without
// the system's Mach-O headers, so that it compiles and is tested on every platform.
void check_macho_complete(const std::string& path);

}  // namespace tarvic::runtime
