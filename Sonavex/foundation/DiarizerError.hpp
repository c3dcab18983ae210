/*
 * Declares the error the diarization engines throw: one case of Kind plus a detail string. The
 * constructor is private, so values come only from the static factories.
 */
#pragma once
#include <optional>
#include <string>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

// The thrown error of the diarization engines.
class DiarizerError : public Error {
public:
    // The declaration order fixes each case's numeric error code, from 0 for processingFailed to 7
    // for invalidArrayBounds, so reordering changes the codes callers observe.
    enum class Kind {
        processingFailed,
        notInitialized,
        modelDownloadFailed,
        modelCompilationFailed,
        embeddingExtractionFailed,
        invalidAudioData,
        memoryAllocationFailed,
        invalidArrayBounds,
    };

    static DiarizerError processingFailed(std::string detail);
    static DiarizerError notInitialized();
    static DiarizerError modelDownloadFailed();
    static DiarizerError modelCompilationFailed();
    static DiarizerError embeddingExtractionFailed();
    static DiarizerError invalidAudioData();
    static DiarizerError memoryAllocationFailed();
    static DiarizerError invalidArrayBounds();

    Kind kind() const { return kind_; }
    // Empty for every kind except processingFailed.
    const std::string& detail() const { return detail_; }

private:
    DiarizerError(Kind kind, std::string detail);
    Kind kind_;
    std::string detail_;
};

}  // namespace sonavex
