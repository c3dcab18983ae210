/*
 * Turns speaker embeddings into rho features with the rho model. Every input length is checked
 * before any prediction, and every output is checked for type, size and finiteness before it is
 * returned. transform feeds consecutive slices of at most `maxBatchSize` rows to transformBatch
 * and joins the results in input order. Each call to transform first runs a zero-filled warm-up
 * prediction, whose failure is only logged. score compares two rho rows by cosine similarity.
 */
#include "Sonavex/diarization/clustering/offline/PLDATransform.hpp"

#include <cmath>

#include "Sonavex/diarization/clustering/offline/OfflineDiarizerTypes.hpp"
#include "Sonavex/foundation/ZeroCopyFeatureProvider.hpp"

namespace sonavex {

// psi is stored as given, with no length check here; VBx compares it with the rho dimension and
// falls back to ones when they differ.
PLDATransform::PLDATransform(std::shared_ptr<platform::MLModel> pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)), psi_(std::move(psi)),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings) const {
    // Empty input returns no rows, without a warm-up or any prediction.
    if (embeddings.empty()) return {};
    for (const auto& row : embeddings) {
        if (static_cast<int64_t>(row.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                                "-dim embeddings, got " + std::to_string(row.size()));
        }
    }
    // The warm-up runs on every call, including each single-embedding call.
    performWarmup();
    std::vector<std::vector<double>> rows;
    rows.reserve(embeddings.size());
    // For example, 70 embeddings go out as batches of 32, 32 and 6, starting at rows 0, 32 and 64.
    for (size_t first = 0; first < embeddings.size(); first += maxBatchSize) {
        checkCancellation();
        const size_t count = std::min<size_t>(maxBatchSize, embeddings.size() - first);
        auto batch = transformBatch(embeddings, first, count);
        for (auto& row : batch) rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) const {
    if (static_cast<int64_t>(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration("Expected " + std::to_string(embeddingDimension) +
                                                            "-dim embedding, got " + std::to_string(embedding.size()));
    }
    // The single-row path reuses the batch path, so it also runs the warm-up and all the output
    // checks.
    auto rows = transform(std::vector<std::vector<float>>{embedding});
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

void PLDATransform::performWarmup() const {
    try {
        // The warm-up tensor is pooled under a key that names the dimension, so later warm-ups
        // reuse it.
        auto buffer = memoryOptimizer_->getPooledBuffer("offline_plda_warmup_embedding_" + std::to_string(embeddingDimension),
                                                        {1, embeddingDimension}, platform::MLMultiArrayDataType::float32);
        buffer->fill(0.0);
        ZeroCopyDiarizerFeatureProvider input({{"embeddings", platform::MLFeatureValue(buffer)}});
        prefetchToNeuralEngine(*buffer);
        (void)pldaRhoModel_->prediction(input);
    } catch (const std::exception& error) {
        logger_.warning("PLDA warmup skipped due to error: " + describe(error));
    }
}

std::vector<std::vector<double>> PLDATransform::transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                               size_t first, size_t count) const {
    // An empty slice returns nothing, and a slice longer than 32 rows is invalidBatchSize.
    if (count == 0) return {};
    if (static_cast<int64_t>(count) > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize("PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                                        ", got " + std::to_string(count));
    }
    const auto n = static_cast<int64_t>(count);
    // The input is written through its strides, so a padded layout still receives every value in
    // the right place.
    auto input = memoryOptimizer_->createAlignedArray({n, embeddingDimension}, platform::MLMultiArrayDataType::float32);
    float* base = input->data<float>();
    const int64_t rowStride = input->strides()[0];
    const int64_t columnStride = input->strides()[1];
    for (int64_t i = 0; i < n; ++i) {
        const auto& row = embeddings[first + static_cast<size_t>(i)];
        for (int64_t d = 0; d < embeddingDimension; ++d) base[i * rowStride + d * columnStride] = row[static_cast<size_t>(d)];
    }
    ZeroCopyDiarizerFeatureProvider provider({{"embeddings", platform::MLFeatureValue(input)}});
    prefetchToNeuralEngine(*input);
    auto output = pldaRhoModel_->prediction(provider);
    auto value = output ? output->featureValue("rho") : std::nullopt;
    const auto* rho = value ? value->multiArrayValue().get() : nullptr;
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    // The output is checked before it is read: a short or differently typed array would otherwise be read past its end.
    if (rho->dataType() != platform::MLMultiArrayDataType::float32) {
        throw OfflineDiarizationError::processingFailed("PldaRho rho output is " +
                                                        std::string(platform::dataTypeName(rho->dataType())) +
                                                        ", expected float32");
    }
    // Both read paths below treat the output as n rows of 128 values, stored row-major at index i
    // × 128 + d.
    if (rho->count() < n * rhoDimension) {
        throw OfflineDiarizationError::processingFailed("PldaRho rho output holds " + std::to_string(rho->count()) +
                                                        " values, expected at least " + std::to_string(n * rhoDimension));
    }
    std::vector<std::vector<double>> rows(count, std::vector<double>(rhoDimension));
    // A contiguous array is read directly as floats; otherwise get() reads the same flat indices
    // one at a time.
    if (rho->isContiguous()) {
        const float* data = rho->data<float>();
        for (int64_t i = 0; i < n; ++i) {
            for (int64_t d = 0; d < rhoDimension; ++d) rows[i][d] = data[i * rhoDimension + d];
        }
    } else {
        for (int64_t i = 0; i < n; ++i) {
            for (int64_t d = 0; d < rhoDimension; ++d) rows[i][d] = rho->get(i * rhoDimension + d);
        }
    }
    // A non-finite rho row would make VBx responsibilities uniform and its ELBOs NaN without any error.
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t d = 0; d < rhoDimension; ++d) {
            if (!std::isfinite(rows[i][d])) {
                // The reported index counts rows in the whole input (first + i), not within the
                // batch.
                throw OfflineDiarizationError::processingFailed("PldaRho rho output row " +
                                                                std::to_string(first + static_cast<size_t>(i)) +
                                                                " holds a value that is not finite");
            }
        }
    }
    return rows;
}

// For example, a vector whose only nonzero entry is a 3, against one with two leading ones, scores
// 3 / (3 · √2) ≈ 0.707.
double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) {
    if (static_cast<int64_t>(a.size()) != rhoDimension || a.size() != b.size()) return 0.0;
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    const double denominator = std::sqrt(aa) * std::sqrt(bb);
    return denominator > 0 ? ab / denominator : 0.0;
}

}  // namespace sonavex
