#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/layer.h"

namespace tarvic::core {

// Composite model: named children in registration order, a forward pass written in Python
// (through the PyModule trampoline), and the model-level services.
class Module : public Layer {
public:
    std::shared_ptr<Layer> register_module(std::string name, std::shared_ptr<Layer> layer);
    ParameterList parameters() override;
    NamedParameters named_parameters() override;
    void train(bool mode) override;

    // Runs forward on a local non-recording tape in evaluation mode and returns a copy of
    // the output. The mode and the thread's active tape are restored, also on exceptions.
    Matrix predict(const Eigen::Ref<const Matrix>& x);

    void save_weights(const std::string& filepath);
    void load_weights(const std::string& filepath);

    const std::vector<std::pair<std::string, std::shared_ptr<Layer>>>& children() const {
        return children_;
    }

private:
    std::vector<std::pair<std::string, std::shared_ptr<Layer>>> children_;
};

}  // namespace tarvic::core
