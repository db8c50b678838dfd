/*
 * Reads length-checked binary input and writes files atomically. BinaryReader learns the stream's
 * remaining size once, then refuses any read, skip or declared shape bigger than what is left, so
 * corrupt counts fail with a message naming the file and field instead of over-reading or
 * allocating. AtomicFileWriter writes into a temporary beside the destination, and `finish` must
 * precede `publish`: `finish` flushes and fsyncs, `publish` renames over the destination and syncs
 * the directory. If the writer is destroyed before publishing, the temporary is deleted and the
 * old file is kept. The open helpers turn stat and open failures into errno codes for FileError.
 */
#include "core/binary_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace tarvic::core {

// The size is found by seeking to the end and back. remaining_ counts bytes from the current
// position, not from the file start: a stream at offset 16 of a 100-byte file starts with 84.
BinaryReader::BinaryReader(std::istream& in, std::string source)
    : in_(in), source_(std::move(source)), remaining_(0) {
    const std::streampos start = in_.tellg();
    in_.seekg(0, std::ios::end);
    const std::streampos end = in_.tellg();
    in_.seekg(start);
    if (!in_ || start < 0 || end < start) fail("cannot determine the file size");
    remaining_ = static_cast<std::uint64_t>(end - start);
}

void BinaryReader::fail(const std::string& why) const {
    throw std::runtime_error("Corrupt or truncated file " + source_ + ": " + why);
}

// Counts are checked against remaining_ before reading, so a declared size never causes a read
// past the end. A short read also fails; remaining_ is lowered only after a full read.
void BinaryReader::read_bytes(void* dst, std::uint64_t count, const char* field) {
    if (count > remaining_)
        fail(std::string(field) + " needs " + std::to_string(count) + " bytes but only " +
             std::to_string(remaining_) + " remain");
    if (count == 0) return;
    in_.read(static_cast<char*>(dst), static_cast<std::streamsize>(count));
    if (!in_ || static_cast<std::uint64_t>(in_.gcount()) != count)
        fail(std::string("read error in ") + field);
    remaining_ -= count;
}

// Skips are bounded by remaining_ like reads, so seeking past the end is refused before it
// happens.
void BinaryReader::skip(std::uint64_t count, const char* field) {
    if (count > remaining_)
        fail(std::string(field) + " declares " + std::to_string(count) + " bytes but only " +
             std::to_string(remaining_) + " remain");
    in_.seekg(static_cast<std::streamoff>(count), std::ios::cur);
    if (!in_) fail(std::string("seek error in ") + field);
    remaining_ -= count;
}

std::uint64_t BinaryReader::read_u64(const char* field) {
    std::uint64_t v = 0;
    read_bytes(&v, sizeof v, field);
    return v;
}

std::int64_t BinaryReader::read_i64(const char* field) {
    std::int64_t v = 0;
    read_bytes(&v, sizeof v, field);
    return v;
}

std::int32_t BinaryReader::read_i32(const char* field) {
    std::int32_t v = 0;
    read_bytes(&v, sizeof v, field);
    return v;
}

// Dividing remaining_ first avoids overflow in rows*cols*4. With 100 bytes left and 5 columns,
// 100/4/5 = 5, so 5 rows pass (100 bytes) and 6 fail. Zero columns allow any row count and give 0.
std::uint64_t BinaryReader::checked_float_count(std::int64_t rows, std::int64_t cols,
                                                const char* what) {
    if (rows < 0 || cols < 0)
        fail(std::string(what) + " has a negative shape (" + std::to_string(rows) + ", " +
             std::to_string(cols) + ")");
    const auto r = static_cast<std::uint64_t>(rows), c = static_cast<std::uint64_t>(cols);
    if (c != 0 && r > remaining_ / 4 / c)
        fail(std::string(what) + " declares " + std::to_string(rows) + " x " +
             std::to_string(cols) + " values but only " + std::to_string(remaining_) +
             " bytes remain");
    return r * c;
}

void require_valid_path(const std::string& path, const char* operation) {
    // A path containing a null byte is refused here, since the C calls that receive it would stop
    // at that byte.
    if (path.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string(operation) + ": embedded null byte in path");
}

namespace {
[[noreturn]] void cannot_open_for_writing(const std::string& target, int error_number) {
    throw FileError("Cannot open file for writing: " + target, error_number, target);
}

[[noreturn]] void write_failed(const std::string& target, int error_number) {
    throw FileError("Error while writing file: " + target, error_number, target);
}

// Writing through a symbolic link keeps the link; a dangling one is simply replaced.
std::string destination_of(const std::string& target) {
    // Only an existing symbolic link is resolved, so writing goes to its target. A non-link, a
    // missing path or a link realpath cannot resolve keeps the name as given.
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    char* resolved = ::realpath(target.c_str(), nullptr);
    if (resolved == nullptr) return target;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string directory_of(const std::string& path) {
    // Everything up to and including the last slash is kept, so "a/b.crv" gives "a/"; a bare name
    // gives an empty string, meaning the current directory.
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Temporaries live in the destination's directory, since a rename is atomic only within one
// file system: "." + the destination's name (bounded, so that a name near the length limit
// still gets a temporary) + ".tmp." + the writer's process id + "." + a counter.
std::string temp_prefix_for(const std::string& destination) {
    // Only the name part is cut to 100 characters; the directory part is kept whole.
    const std::string dir = directory_of(destination);
    std::string base = destination.substr(dir.size());
    if (base.size() > 100) base.resize(100);
    return "." + base + ".tmp.";
}

std::string temp_name_for(const std::string& destination) {
    // The counter is shared by all threads, so two writers in one process never pick the same
    // temporary name.
    static std::atomic<unsigned> counter{0};
    return directory_of(destination) + temp_prefix_for(destination) +
           std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// Removes temporaries of `destination` left by writers that were killed: those whose process
// id names no running process. Best effort; a failure to list or remove is ignored.
void remove_stale_temporaries(const std::string& destination) {
    const std::string dir = directory_of(destination);
    const std::string prefix = temp_prefix_for(destination);
    DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        // A matching name such as ".w.crv.tmp.4242.0" leaves "4242.0". Anything without a dot
        // after at least one digit, or with characters other than digits and dots, is skipped.
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string rest = name.substr(prefix.size());  // "<pid>.<counter>"
        const std::size_t dot = rest.find('.');
        if (dot == 0 || dot == std::string::npos) continue;
        if (rest.find_first_not_of("0123456789.") != std::string::npos) continue;
        const long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
        // The writer's own process id is never removed, since its other writers may still be using
        // their temporaries.
        if (pid <= 0 || pid == ::getpid()) continue;
        // kill with signal 0 only probes the process. Only ESRCH, meaning no such process, deletes
        // the file; a process that exists but belongs to someone else (EPERM) keeps it.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        ::unlink((dir + name).c_str());
    }
    ::closedir(listing);
}

// Pushes a written file's bytes to the storage device.
bool sync_path(const std::string& path, bool directory) {
    // An empty path means the current directory, matching directory_of's empty result.
    const int fd = ::open(path.empty() ? "." : path.c_str(),
                          O_RDONLY | (directory ? O_DIRECTORY : 0) | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

int open_input_file(std::ifstream& in, const std::string& path) {
    struct stat st;
    // Errors come back as errno codes, with 0 meaning success. A directory gives EISDIR and any
    // other non-regular file gives EINVAL, both without being opened.
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    errno = 0;
    in.open(path, std::ios::binary);
    if (in) return 0;
    // If the stream fails without setting errno, the error is reported as ENOENT.
    return errno != 0 ? errno : ENOENT;
}

void throw_cannot_read(const std::string& path, int error_number) {
    // Only EINVAL gets the "(not a regular file)" note, the code open_input_file uses for such
    // paths.
    throw FileError("Cannot open file for reading: " + path +
                        (error_number == EINVAL ? " (not a regular file)" : ""),
                    error_number, path);
}

void open_input_file_or_throw(std::ifstream& in, const std::string& path) {
    if (const int error_number = open_input_file(in, path)) throw_cannot_read(path, error_number);
}

// The destination is the link's target when the target is a link; messages still name the path the
// caller gave.
AtomicFileWriter::AtomicFileWriter(const std::string& target)
    : target_(target), destination_(destination_of(target)) {
    struct stat st;
    const bool exists = ::stat(destination_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) cannot_open_for_writing(target_, EISDIR);
    // A rename would ignore the old file's permissions: refuse what opening it would refuse.
    if (exists && ::access(destination_.c_str(), W_OK) != 0)
        cannot_open_for_writing(target_, errno);
    // An existing non-regular destination, such as a device, is written directly. temp_path_ stays
    // empty, so finish skips the fsync and publish only marks the write committed.
    if (exists && !S_ISREG(st.st_mode)) {
        errno = 0;
        out_.open(destination_, std::ios::binary | std::ios::trunc);
        if (!out_) cannot_open_for_writing(target_, errno != 0 ? errno : EIO);
        return;
    }
    remove_stale_temporaries(destination_);
    temp_path_ = temp_name_for(destination_);
    errno = 0;
    out_.open(temp_path_, std::ios::binary | std::ios::trunc);
    if (!out_) cannot_open_for_writing(target_, errno != 0 ? errno : EIO);
    // The new file takes the old one's permission bits, so the rename keeps them; a chmod failure
    // is ignored.
    if (exists) ::chmod(temp_path_.c_str(), st.st_mode & 07777);
}

AtomicFileWriter::~AtomicFileWriter() {
    // If publish was never reached or its rename failed, the temporary is closed and removed, and
    // the old file is left untouched.
    if (!committed_ && !temp_path_.empty()) {
        out_.close();
        std::remove(temp_path_.c_str());
    }
}

void AtomicFileWriter::write(const void* data, std::size_t size) {
    // Write errors are not checked here; they stay on the stream's state until finish reports
    // them.
    if (size == 0) return;
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void AtomicFileWriter::finish() {
    // errno is cleared first so a stale value is not reported as this write's error. The state is
    // checked both after the flush and after the close, so a close failure is caught too.
    errno = 0;
    out_.flush();
    const bool written = static_cast<bool>(out_);
    out_.close();
    if (!written || out_.fail()) write_failed(target_, errno != 0 ? errno : EIO);
    // The new bytes must be on disk before the rename makes them the only copy.
    errno = 0;
    if (!temp_path_.empty() && !sync_path(temp_path_, false))
        write_failed(target_, errno != 0 ? errno : EIO);
    finished_ = true;
}

void AtomicFileWriter::publish() {
    // Publishing before finish is refused, since the data might not be flushed and synced to disk.
    if (!finished_) throw std::logic_error("AtomicFileWriter: publish before finish");
    if (temp_path_.empty()) {
        committed_ = true;
        return;
    }
    // On a failed rename committed_ stays false, so the destructor deletes the temporary and the
    // old file remains.
    if (std::rename(temp_path_.c_str(), destination_.c_str()) != 0)
        cannot_open_for_writing(target_, errno);
    committed_ = true;
    sync_path(directory_of(destination_), true);  // best effort: makes the rename durable
}

}  // namespace tarvic::core
