#pragma once
// Projects 256-value speaker embeddings to 128-value PLDA "rho" features in batches of at most 32 through the rho
// model, carries the across-class variances psi (VBx's phi), and scores rho features by cosine similarity.
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"

namespace sonavex {

class PLDATransform {
public:
    static constexpr int64_t embeddingDimension = 256;
    static constexpr int64_t rhoDimension = 128;
    static constexpr int64_t maxBatchSize = 32;

    PLDATransform(std::shared_ptr<platform::MLModel> pldaRhoModel, std::vector<double> psi);

    // One rho row per input row, in order. Every row must hold 256 values (invalidConfiguration before any
    // prediction). A warm-up prediction runs first on every call; then one prediction per 32 rows, with a
    // cancellation check before each. The rho output must be a float32 array of at least n × 128 values.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings) const;
    std::vector<double> transform(const std::vector<float>& embedding) const;

    // Cosine of two 128-value rho features; 0 for other lengths or a zero vector.
    static double score(const std::vector<double>& a, const std::vector<double>& b);

    const std::vector<double>& phiParameters() const { return psi_; }
    const std::shared_ptr<platform::MLModel>& pldaRhoModel() const { return pldaRhoModel_; }

private:
    std::vector<std::vector<double>> transformBatch(const std::vector<std::vector<float>>& embeddings, size_t first,
                                                    size_t count) const;
    void performWarmup() const;

    std::shared_ptr<platform::MLModel> pldaRhoModel_;
    std::vector<double> psi_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;  // shared by copies
    AppLogger logger_{"OfflinePLDA"};
};

}  // namespace sonavex
