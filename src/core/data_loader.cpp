/*
 * Splits a stored copy of the features and targets into consecutive row blocks, one pass at a
 * time. The constructor copies the data and calls reset(), which rebuilds the epoch copies
 * (shuffled when asked) and rewinds them. has_next() and next_batch() then walk those copies, and
 * require_batch() turns an empty state into an error that names its cause.
 */
#include "core/data_loader.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/random.h"

namespace tarvic::core {

DataLoader::DataLoader(const Matrix& x, const Matrix& y, std::size_t batch_size, bool shuffle,
                       bool drop_last)
    : batch_size_(batch_size), shuffle_(shuffle), drop_last_(drop_last) {
    if (x.rows() != y.rows())
        throw std::runtime_error("Features and Targets must have same row count.");
    // A zero batch size would never advance, so no consumer loop could end.
    if (batch_size == 0) throw std::invalid_argument("DataLoader: batch_size must be at least 1");
    // Row indices are held as int32 in order_, so a larger row count could not be numbered.
    if (x.rows() > INT32_MAX)
        throw std::invalid_argument("DataLoader: at most 2147483647 rows are supported");
    features_ = x;
    targets_ = y;
    order_.resize(static_cast<std::size_t>(x.rows()));
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<std::int32_t>(i);
    reset();
}

void DataLoader::reset() {
    next_row_ = 0;
    const std::size_t n = order_.size();
    // Unshuffled, or with no rows, the epoch copies are the stored data in its own order.
    if (!shuffle_ || n == 0) {
        epoch_features_ = features_;
        epoch_targets_ = targets_;
        return;
    }
    // A single row has only one order, so the generator is neither locked nor drawn from.
    if (n >= 2) {
        runtime::RngLock lock;
        std::mt19937& rng = lock.generator();
        // Each step may swap position i with a later one, or keep it when j is 0. order_ is not
        // reset first, so every pass permutes the previous pass's order.
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const std::uint32_t j = runtime::draw_below(rng, static_cast<std::uint32_t>(n - i));
            if (j != 0) std::swap(order_[i], order_[i + j]);
        }
    }
    // Row i of the stored data goes to position order[i]; features and targets move together.
    resize_keep_storage(epoch_features_, features_.rows(), features_.cols());
    resize_keep_storage(epoch_targets_, targets_.rows(), targets_.cols());
    for (std::size_t i = 0; i < n; ++i) {
        const Eigen::Index dst = order_[i];
        epoch_features_.row(dst) = features_.row(static_cast<Eigen::Index>(i));
        epoch_targets_.row(dst) = targets_.row(static_cast<Eigen::Index>(i));
    }
}

bool DataLoader::has_next() const {
    const std::uint64_t n = size();
    // The second test catches a wrapped sum. With 10 rows and a batch of 4, starts 0 and 4 pass,
    // then 8 + 4 = 12 > 10 stops, so the last 2 rows are dropped.
    if (drop_last_) return next_row_ + batch_size_ <= n && next_row_ + batch_size_ >= next_row_;
    return next_row_ < n;
}

bool DataLoader::never_yields() const {
    return size() == 0 || (drop_last_ && size() < batch_size_);
}

void DataLoader::require_batch(const char* operation, const char* which) const {
    if (has_next()) return;
    const std::string start = std::string(operation) + ": " + which;
    // A loader that could never yield a batch is told apart from one that only needs reset().
    if (never_yields())
        throw std::invalid_argument(start + " yields no batch: it holds " +
                                    std::to_string(size()) + " rows" +
                                    (drop_last_ ? " and drops batches shorter than " +
                                                      std::to_string(batch_size_)
                                                : std::string()));
    throw std::invalid_argument(start + " has no batch left; call reset() to start a new pass");
}

void DataLoader::next_batch(MatrixBuffer& features_out, MatrixBuffer& targets_out) {
    // An exhausted loader leaves the output matrices as they were.
    if (!has_next()) return;
    // Without drop_last, the final batch is short: 10 rows in batches of 4 end with rows 8 and 9.
    const std::uint64_t rows = std::min<std::uint64_t>(size() - next_row_, batch_size_);
    const auto m = static_cast<Eigen::Index>(rows);
    const auto start = static_cast<Eigen::Index>(next_row_);
    features_out = epoch_features_.middleRows(start, m);
    targets_out = epoch_targets_.middleRows(start, m);
    next_row_ += rows;
}

}  // namespace tarvic::core
