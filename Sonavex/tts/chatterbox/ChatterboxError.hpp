#pragma once
// The thrown error of both Chatterbox engines (multilingual and Nano). The error's code is the kind's position.
#include <cstdint>
#include <string>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class ChatterboxError : public Error {
public:
    enum class Kind {
        downloadFailed,
        modelNotFound,
        malformedAsset,
        unsupportedLanguage,
        textTooLong,
        generationTooLong,
        processingFailed,
    };

    static ChatterboxError downloadFailed(std::string detail);      // "Chatterbox download failed: " + detail
    static ChatterboxError modelNotFound(std::string detail);       // "Chatterbox model not found: " + detail
    static ChatterboxError malformedAsset(std::string detail);      // "Chatterbox asset is malformed: " + detail
    static ChatterboxError unsupportedLanguage(std::string code);   // names the code and the supported ones
    static ChatterboxError textTooLong(std::int64_t tokens, std::int64_t max);
    static ChatterboxError generationTooLong(std::int64_t tokens, std::int64_t max);
    static ChatterboxError processingFailed(std::string detail);    // "Chatterbox synthesis failed: " + detail

    Kind kind() const { return kind_; }
    // The text payload (detail or language code); empty for the two counting cases.
    const std::string& detail() const { return detail_; }
    std::int64_t tokens() const { return tokens_; }
    std::int64_t max() const { return max_; }

private:
    ChatterboxError(Kind kind, std::string description, std::string detail, std::int64_t tokens = 0,
                    std::int64_t max = 0);
    Kind kind_;
    std::string detail_;
    std::int64_t tokens_;
    std::int64_t max_;
};

}  // namespace sonavex
