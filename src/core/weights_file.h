#pragma once
// The weights file: u64 count, then per entry u64 name length, the name bytes, i64 rows,
// i64 cols and rows * cols float32 values, row-major; little-endian, no header or padding.
#include <fstream>
#include <string>

#include "core/binary_io.h"
#include "core/layer.h"

namespace tarvic::core {

void write_weights_file(const std::string& path, const NamedParameters& tensors);
// Writes the file's bytes into `file`, which the caller finishes and publishes.
void write_weights(AtomicFileWriter& file, const NamedParameters& tensors);

// Loads entries by name into the existing tensors: unknown names are skipped, tensors the
// file does not mention are left alone. All or nothing: a damaged file or a shape mismatch
// throws before any tensor changes.
void read_weights_file(const std::string& path, const NamedParameters& tensors);

// The two halves of read_weights_file, for callers that check several files before loading
// any: the check leaves `in` rewound; the load needs a stream the check accepted.
void check_weights_file(std::ifstream& in, const std::string& path,
                        const NamedParameters& tensors);
void load_checked_weights_file(std::ifstream& in, const std::string& path,
                               const NamedParameters& tensors);

}  // namespace tarvic::core
