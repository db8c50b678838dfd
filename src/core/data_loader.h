#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include <string>

#include "runtime/buffer.h"
#include "autograd/ownership.h"

namespace tarvic::core {

// Cuts an in-memory dataset into mini-batches, optionally reshuffling at every reset. Batches
// are contiguous row blocks of an epoch-ordered copy, copied into caller-owned matrices.
class DataLoader {
public:
    DataLoader(const Matrix& x, const Matrix& y, std::size_t batch_size, bool shuffle,
               bool drop_last);

    void reset();
    bool has_next() const;
    void next_batch(MatrixBuffer& features_out, MatrixBuffer& targets_out);
    // Whether a new pass would yield no batch at all (no rows, or fewer than one batch with
    // drop_last).
    bool never_yields() const;
    // Throws std::invalid_argument "<operation>: <which> ..." unless a batch is left, saying
    // whether the loader is exhausted (reset() starts a new pass) or can never yield one.
    void require_batch(const char* operation, const char* which) const;

    // Held by the training loop that iterates the loader (autograd/ownership.h).
    autograd::Claim& claim() const { return claim_; }

    Eigen::Index feature_cols() const { return features_.cols(); }
    Eigen::Index target_cols() const { return targets_.cols(); }
    std::uint64_t size() const { return static_cast<std::uint64_t>(features_.rows()); }

private:
    Matrix features_;
    Matrix targets_;
    Matrix epoch_features_;
    Matrix epoch_targets_;
    std::uint64_t batch_size_;
    bool shuffle_;
    bool drop_last_;
    std::vector<std::int32_t> order_;
    std::uint64_t next_row_ = 0;
    mutable autograd::Claim claim_;
};

}  // namespace tarvic::core
