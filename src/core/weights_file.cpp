#include "core/weights_file.h"

#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/binary_io.h"

namespace tarvic::core {

static_assert(sizeof(float) == 4, "the weights file stores IEEE-754 binary32 values");

void write_weights_file(const std::string& path, const NamedParameters& tensors) {
    require_valid_path(path, "save_weights");
    AtomicFileWriter file(path);
    write_weights(file, tensors);
    file.commit();
}

void write_weights(AtomicFileWriter& file, const NamedParameters& tensors) {
    const std::uint64_t count = tensors.size();
    file.write(&count, sizeof count);
    for (const auto& [name, tensor] : tensors) {
        const std::uint64_t name_length = name.size();
        const std::int64_t rows = tensor->value.rows(), cols = tensor->value.cols();
        file.write(&name_length, sizeof name_length);
        file.write(name.data(), name.size());
        file.write(&rows, sizeof rows);
        file.write(&cols, sizeof cols);
        file.write(tensor->value.data(), sizeof(float) * static_cast<std::size_t>(rows * cols));
    }
}

namespace {
[[noreturn]] void throw_shape_mismatch(const std::string& name) {
    throw std::runtime_error("Tensor shape mismatch in saved weights for layer: " + name);
}

// A name read from a damaged file may hold any bytes; messages must stay printable UTF-8.
std::string printable_name(const std::string& name) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "entry '";
    for (std::size_t i = 0; i < name.size() && i < 64; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (name.size() > 64) out += "...";
    return out + "'";
}

// One pass over the entries: checks the structure (every length and shape against the bytes
// that remain) and, with `load`, copies the entries the model has into its tensors. Returns the
// name of the first entry whose shape differs from its tensor's, if any; a loading pass throws
// at it instead.
std::optional<std::string> walk_entries(BinaryReader& reader, const NamedParameters& tensors,
                                        bool load) {
    std::optional<std::string> first_mismatch;
    const std::uint64_t count = reader.read_u64("entry count");
    // Each entry takes at least 24 bytes, which bounds the loop by the file size.
    if (count > reader.remaining() / 24)
        reader.fail("declares " + std::to_string(count) + " entries but only " +
                    std::to_string(reader.remaining()) + " bytes remain");
    std::string name;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t name_length = reader.read_u64("name length");
        if (name_length > reader.remaining())
            reader.fail("name length " + std::to_string(name_length) + " exceeds the " +
                        std::to_string(reader.remaining()) + " bytes that remain");
        name.resize(name_length);
        reader.read_bytes(name.data(), name_length, "name");
        const std::int64_t rows = reader.read_i64("rows");
        const std::int64_t cols = reader.read_i64("cols");
        const std::uint64_t values =
            reader.checked_float_count(rows, cols, printable_name(name).c_str());
        auto found = tensors.find(name);
        if (found == tensors.end()) {
            reader.skip(values * sizeof(float), "values");
            continue;
        }
        MatrixBuffer& target = found->second->value;
        const bool fits = rows == target.rows() && cols == target.cols();
        if (!fits && load) throw_shape_mismatch(name);
        if (!fits && !first_mismatch) first_mismatch = name;
        if (load)
            reader.read_bytes(target.data(), values * sizeof(float), "values");
        else
            reader.skip(values * sizeof(float), "values");
    }
    return first_mismatch;
}
}  // namespace

void check_weights_file(std::ifstream& in, const std::string& path,
                        const NamedParameters& tensors) {
    BinaryReader check(in, path);
    // Damage anywhere in the file is reported before a shape mismatch.
    const std::optional<std::string> mismatch = walk_entries(check, tensors, false);
    if (mismatch) throw_shape_mismatch(*mismatch);
    in.clear();
    in.seekg(0);
}

void load_checked_weights_file(std::ifstream& in, const std::string& path,
                               const NamedParameters& tensors) {
    BinaryReader reader(in, path);
    walk_entries(reader, tensors, true);
}

void read_weights_file(const std::string& path, const NamedParameters& tensors) {
    require_valid_path(path, "load_weights");
    std::ifstream in;
    open_input_file_or_throw(in, path);
    // Everything is checked before anything is loaded, so a damaged file or a shape mismatch
    // changes no tensor.
    check_weights_file(in, path, tensors);
    load_checked_weights_file(in, path, tensors);
}

}  // namespace tarvic::core
