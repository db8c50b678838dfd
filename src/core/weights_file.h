#pragma once
// The weights file: u64 count, then per entry u64 name length, the name bytes, i64 rows,
// i64 cols and rows * cols float32 values, row-major; little-endian, no header or padding.
#include <string>

#include "core/layer.h"

namespace tarvic::core {

void write_weights_file(const std::string& path, const NamedParameters& tensors);

// Loads entries by name into the existing tensors: unknown names are skipped, tensors the
// file does not mention are left alone, a shape mismatch throws (earlier entries stay loaded).
void read_weights_file(const std::string& path, const NamedParameters& tensors);

}  // namespace tarvic::core
