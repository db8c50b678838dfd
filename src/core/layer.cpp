#include "core/layer.h"

#include <stdexcept>
#include <string>

namespace tarvic::core {

void require_input(const Tensor* input, const char* layer) {
    if (input == nullptr)
        throw std::invalid_argument(std::string(layer) + ".forward expects a Tensor, got None");
}

}  // namespace tarvic::core
