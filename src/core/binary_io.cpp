#include "core/binary_io.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace tarvic::core {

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

namespace {
std::string temp_name_for(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}
}  // namespace

AtomicFileWriter::AtomicFileWriter(const std::string& target)
    : target_(target), temp_path_(temp_name_for(target)) {
    out_.open(temp_path_, std::ios::binary | std::ios::trunc);
    if (!out_) throw std::runtime_error("Cannot open file for writing: " + target);
}

AtomicFileWriter::~AtomicFileWriter() {
    if (!committed_) {
        out_.close();
        std::remove(temp_path_.c_str());
    }
}

void AtomicFileWriter::write(const void* data, std::size_t size) {
    if (size == 0) return;
    out_.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

void AtomicFileWriter::commit() {
    out_.flush();
    const bool written = static_cast<bool>(out_);
    out_.close();
    if (!written || out_.fail()) throw std::runtime_error("Error while writing file: " + target_);
    if (std::rename(temp_path_.c_str(), target_.c_str()) != 0)
        throw std::runtime_error("Cannot replace file: " + target_);
    committed_ = true;
}

}  // namespace tarvic::core
