#pragma once
// Losses computed one sample (row) at a time: a rule gives a row's loss and adds its gradient;
// RowLoss adds the per-sample weights and the weighted mean.
//   N = samples, C = outputs; p = predictions (N x C); t = targets, N x C, or N x (C + 1) when
//   weighted, the last column holding each sample's weight w_r (1 when not weighted).
//   L = sum_r w_r l_r / sum_r w_r n_r, with n_r the rule's normaliser of the row (1, or for a
//   class-weighted cross-entropy the weight of the row's class, as PyTorch divides by it), so
//   a weight of 2 counts a row as two copies of it would.
//   dL/dp_r = (w_r / sum_r w_r n_r) dl_r/dp_r.
// A batch whose weights (times normalisers) sum to 0 has loss 0 and adds no gradient. Sums are
// taken in double in row order: the result depends on the batch only.
#include <utility>

#include "core/loss.h"

namespace tarvic::losses {

using autograd::Tensor;

template <typename Rule>
class RowLoss final : public core::Loss {
public:
    RowLoss(Rule rule, bool weighted) : rule(std::move(rule)), weighted(weighted) {}

    Eigen::Index extra_target_columns() const override { return weighted ? 1 : 0; }

    const Rule rule;
    const bool weighted;

protected:
    float compute_loss(const Tensor& predictions, const Tensor& targets) const override {
        const MatrixBuffer& p = predictions.value;
        const MatrixBuffer& t = targets.value;
        const Eigen::Index c = p.cols();
        double total = 0.0, norm = 0.0;
        for (Eigen::Index r = 0; r < p.rows(); ++r) {
            const float* tr = t.row(r).data();
            const double w = weighted ? tr[c] : 1.0;
            if (w == 0.0) continue;
            norm += w * rule.normaliser(tr, c);
            total += w * rule.loss(p.row(r).data(), tr, c);
        }
        return norm > 0.0 ? static_cast<float>(total / norm) : 0.0f;
    }

    void add_gradient(Tensor& predictions, const Tensor& targets) const override {
        const MatrixBuffer& p = predictions.value;
        const MatrixBuffer& t = targets.value;
        const Eigen::Index c = p.cols();
        double norm = 0.0;
        for (Eigen::Index r = 0; r < p.rows(); ++r) {
            const float* tr = t.row(r).data();
            norm += (weighted ? tr[c] : 1.0) * rule.normaliser(tr, c);
        }
        if (!(norm > 0.0)) return;
        for (Eigen::Index r = 0; r < p.rows(); ++r) {
            const float* tr = t.row(r).data();
            const double w = weighted ? tr[c] : 1.0;
            if (w == 0.0) continue;
            rule.add_gradient(p.row(r).data(), tr, c, static_cast<float>(w / norm),
                              predictions.grad.row(r).data());
        }
    }
};

// A rule whose rows all count once (every loss but the class-weighted cross-entropy).
struct UnitNormaliser {
    double normaliser(const float*, Eigen::Index) const { return 1.0; }
};

}  // namespace tarvic::losses
