/*
 * Checks that a kernel shared object on disk is long enough for what its own headers describe,
 * before it is mapped. ObjectFile gives bounds-checked reads at file offsets. The ELF path checks
 * both header tables and each loadable segment's file range. The Mach-O path walks a universal
 * header's slices, or treats the whole file as one slice, and checks each thin 64-bit header, its
 * load commands and its segments. A file that cannot be opened or is not recognised passes; only
 * data past the end raises, through cut_short.
 */
#include "runtime/object_file.h"

#ifdef __ELF__
#include <elf.h>
#endif

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tarvic::runtime {

namespace {

// An object file read at offsets, with its size.
class ObjectFile {
public:
    // Opening at the end lets tellg report the file size at once.
    explicit ObjectFile(const std::string& path) : file_(path, std::ios::binary | std::ios::ate) {
        // A failed open gives -1, so the file counts as unreadable with size 0.
        const std::streamoff end = file_ ? static_cast<std::streamoff>(file_.tellg()) : -1;
        readable_ = end >= 0;
        size_ = readable_ ? static_cast<std::uint64_t>(end) : 0;
    }
    bool readable() const { return readable_; }
    std::uint64_t size() const { return size_; }
    // Whether [offset, offset + length) lies inside [0, limit).
    static bool fits(std::uint64_t limit, std::uint64_t offset, std::uint64_t length) {
        // Written without offset + length, which could wrap: limit 100, offset 90, length 20 fails
        // because 90 > 100 - 20.
        return length <= limit && offset <= limit - length;
    }
    bool read(std::uint64_t offset, void* out, std::size_t length) {
        if (!fits(size_, offset, length)) return false;
        // Clears the end-of-file or failure state left by an earlier read, which would otherwise
        // make the seek and read fail.
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(offset));
        return static_cast<bool>(file_.read(static_cast<char*>(out), static_cast<std::streamsize>(length)));
    }

private:
    std::ifstream file_;
    bool readable_ = false;
    std::uint64_t size_ = 0;
};

[[noreturn]] void cut_short(const std::string& path, std::uint64_t size) {
    throw std::runtime_error("crv_core: cannot load its kernels: " + path + " is cut short (" +
                             std::to_string(size) + " bytes); reinstall crv_core");
}

// Mach-O fields, read byte by byte: thin headers are little-endian (arm64 and x86-64), the
// universal header big-endian, whatever the machine reading them.
std::uint32_t little32(const unsigned char* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
std::uint64_t little64(const unsigned char* p) {
    return std::uint64_t{little32(p)} | std::uint64_t{little32(p + 4)} << 32;
}
std::uint32_t big32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
           std::uint32_t{p[3]};
}

constexpr std::uint32_t kMachMagic64 = 0xfeedfacf;  // mach_header_64, little-endian
constexpr std::uint32_t kFatMagic = 0xcafebabe;     // fat_header, big-endian
constexpr std::uint32_t kSegment64 = 0x19;          // LC_SEGMENT_64
constexpr std::size_t kMachHeaderSize = 32;         // sizeof(mach_header_64)
constexpr std::size_t kSegmentSize = 72;            // sizeof(segment_command_64)
constexpr std::size_t kFatArchSize = 20;            // sizeof(fat_arch)

// Whether the thin Mach-O object at [base, base + length) of the file holds its load commands
// and segments; true for anything that is not one.
bool macho_slice_complete(ObjectFile& file, std::uint64_t base, std::uint64_t length) {
    unsigned char header[kMachHeaderSize];
    // When four bytes cannot be read or they are not the 64-bit magic, the slice is not judged.
    if (!file.read(base, header, 4) || little32(header) != kMachMagic64) return true;
    if (!ObjectFile::fits(length, 0, kMachHeaderSize) || !file.read(base, header, sizeof header))
        return false;
    // ncmds and sizeofcmds sit at offsets 16 and 20 of mach_header_64.
    const std::uint32_t commands = little32(header + 16);
    const std::uint64_t commands_end = kMachHeaderSize + std::uint64_t{little32(header + 20)};
    if (!ObjectFile::fits(length, 0, commands_end)) return false;
    std::uint64_t at = kMachHeaderSize;
    for (std::uint32_t i = 0; i < commands; ++i) {
        unsigned char command[kSegmentSize];
        // Each command's 8-byte kind and size must lie inside the region that sizeofcmds declares.
        if (!ObjectFile::fits(commands_end, at, 8) || !file.read(base + at, command, 8))
            return false;
        const std::uint32_t kind = little32(command), size = little32(command + 4);
        if (size < 8) return true;  // malformed, not short: the loader reports it
        if (kind == kSegment64 && size >= kSegmentSize) {
            // fileoff and filesize sit at offsets 40 and 48 of segment_command_64 and are relative
            // to the slice, so they are checked against its length.
            if (!ObjectFile::fits(commands_end, at, kSegmentSize) ||
                !file.read(base + at, command, kSegmentSize) ||
                !ObjectFile::fits(length, little64(command + 40), little64(command + 48)))
                return false;
        }
        at += size;
    }
    return true;
}

}  // namespace

#ifdef __ELF__
void check_elf_complete(const std::string& path) {
    ObjectFile file(path);
    // An unreadable file is left for dlopen to report.
    if (!file.readable()) return;
    const std::uint64_t size = file.size();
    Elf64_Ehdr header{};
    // Anything other than a 64-bit ELF with the expected program-header entry size is not judged.
    if (!file.read(0, &header, sizeof header) ||
        std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
        return;
    // Counts are widened to 64 bits before multiplying, so the table sizes cannot wrap.
    bool complete =
        ObjectFile::fits(size, header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr)) &&
        ObjectFile::fits(size, header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize);
    for (unsigned i = 0; complete && i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        // Every program header must be readable, but only PT_LOAD entries have their file bytes
        // checked against the size.
        complete = file.read(header.e_phoff + i * sizeof(Elf64_Phdr), &segment, sizeof segment) &&
                   (segment.p_type != PT_LOAD ||
                    ObjectFile::fits(size, segment.p_offset, segment.p_filesz));
    }
    if (!complete) cut_short(path, size);
}
#endif

void check_macho_complete(const std::string& path) {
    ObjectFile file(path);
    if (!file.readable()) return;
    unsigned char header[8];
    bool complete = true;
    if (file.read(0, header, 4) && big32(header) == kFatMagic) {
        // A universal object: each slice within the file, and complete itself.
        complete = file.read(0, header, sizeof header);
        // nfat_arch follows the 4-byte magic.
        const std::uint32_t slices = complete ? big32(header + 4) : 0;
        for (std::uint32_t i = 0; complete && i < slices; ++i) {
            unsigned char arch[kFatArchSize];
            // fat_arch entries follow the 8-byte header, 20 bytes each, with offset and size at
            // bytes 8 and 12.
            complete = file.read(sizeof header + std::uint64_t{i} * kFatArchSize, arch, sizeof arch);
            const std::uint64_t offset = complete ? big32(arch + 8) : 0;
            const std::uint64_t length = complete ? big32(arch + 12) : 0;
            complete = complete && ObjectFile::fits(file.size(), offset, length) &&
                       macho_slice_complete(file, offset, length);
        }
    } else {
        // A thin file is one slice spanning the whole file.
        complete = macho_slice_complete(file, 0, file.size());
    }
    if (!complete) cut_short(path, file.size());
}

}  // namespace tarvic::runtime
