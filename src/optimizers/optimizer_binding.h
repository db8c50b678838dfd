#pragma once
// Checks of optimizer settings shared by the optimizer units.
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/format.h"

namespace tarvic::optimizers {

// Throws std::invalid_argument "<owner>: <what> must be in [low, high), got v" (closed or open
// at either end as asked).
inline float checked(const char* owner, const char* what, float value, float low, float high,
                     bool high_open) {
    const bool inside = std::isfinite(value) && value >= low &&
                        (high_open ? value < high : value <= high);
    if (!inside)
        throw std::invalid_argument(std::string(owner) + ": " + what + " must be in [" +
                                    core::format_float(low) + ", " + core::format_float(high) +
                                    (high_open ? ")" : "]") + ", got " +
                                    core::format_float(value));
    return value;
}

inline float checked_positive(const char* owner, const char* what, float value) {
    if (!(std::isfinite(value) && value > 0.0f))
        throw std::invalid_argument(std::string(owner) + ": " + what +
                                    " must be finite and > 0, got " + core::format_float(value));
    return value;
}

}  // namespace tarvic::optimizers
