#pragma once
// Numbers in messages, written as Python writes them ("0.1", "-1", "nan", "inf").
#include <charconv>
#include <cmath>
#include <string>

namespace tarvic::core {

inline std::string format_float(float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[32];
    // The shortest text that reads back as the same float.
    const auto result = std::to_chars(text, text + sizeof text, value);
    std::string written(text, result.ptr);
    if (written.find_first_of(".e") == std::string::npos) written += ".0";
    return written;
}

}  // namespace tarvic::core
