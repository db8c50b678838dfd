#pragma once
// Checked binary reading and all-or-nothing file writing for the weights and optimizer files.
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tarvic::core {

// A file that cannot be opened, created or written. Carries the system's error number, so that
// Python sees the matching OSError subclass (FileNotFoundError, PermissionError, ...).
class FileError : public std::runtime_error {
public:
    FileError(const std::string& message, int error_number, std::string path)
        : std::runtime_error(message), error_number_(error_number), path_(std::move(path)) {}
    int error_number() const { return error_number_; }
    const std::string& path() const { return path_; }

private:
    int error_number_;
    std::string path_;
};

// Refuses a path with an embedded NUL byte, which the system would silently cut short
// (std::invalid_argument "<operation>: embedded null byte in path").
void require_valid_path(const std::string& path, const char* operation);

// Reads little-endian fields from a stream, checking every read and bounding every declared
// length against the bytes that remain, so a damaged file can neither overrun nor make us
// allocate more than it holds. Errors name `source`.
class BinaryReader {
public:
    BinaryReader(std::istream& in, std::string source);

    std::uint64_t read_u64(const char* field);
    std::int64_t read_i64(const char* field);
    std::int32_t read_i32(const char* field);
    void read_bytes(void* dst, std::uint64_t count, const char* field);
    void skip(std::uint64_t count, const char* field);
    std::uint64_t remaining() const { return remaining_; }
    // Validates a declared rows x cols float block against the remaining bytes; returns its size.
    std::uint64_t checked_float_count(std::int64_t rows, std::int64_t cols, const char* what);
    [[noreturn]] void fail(const std::string& why) const;

private:
    std::istream& in_;
    std::string source_;
    std::uint64_t remaining_;
};

// Opens `path` for binary reading. Returns 0, or the error number when it cannot be opened:
// EISDIR for a directory (which some systems let a stream open only to fail every read), and
// EINVAL for anything else that is not a regular file (a pipe would block the caller until a
// writer came, a device has no size to check lengths against).
int open_input_file(std::ifstream& in, const std::string& path);
// The same, throwing (throw_cannot_read) on failure.
void open_input_file_or_throw(std::ifstream& in, const std::string& path);
// FileError "Cannot open file for reading: <path>", with " (not a regular file)" for EINVAL.
[[noreturn]] void throw_cannot_read(const std::string& path, int error_number);

// Writes to a temporary file beside `target` and renames it over the target only after a
// complete, flushed, error-free write; on any failure the old file is left untouched. A target
// that is a symbolic link is written through (the link stays), an existing target keeps its
// permission bits, and a target that is a device or a pipe is written directly, since a rename
// could only replace the special file itself. Errors name `target` as the caller passed it.
// A process killed mid-write leaves its temporary file behind; the next write of the same
// target removes such leftovers of processes that no longer run.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(const std::string& target);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    std::ostream& stream() { return out_; }
    void write(const void* data, std::size_t size);
    // Flushes the bytes to disk, throwing on any write error; the target is not touched yet.
    void finish();
    // Puts the finished file in the target's place. Several files written together are all
    // finished before any is published, so a failure leaves every old file as it was.
    void publish();
    void commit() {
        finish();
        publish();
    }

private:
    std::string target_;       // as passed, for messages
    std::string destination_;  // the file that ends up holding the bytes
    std::string temp_path_;    // empty when writing directly to a special file
    std::ofstream out_;
    bool finished_ = false;
    bool committed_ = false;
};

}  // namespace tarvic::core
