#pragma once
// The recognizers' shared thrown error. Every recognition engine of the toolkit throws it.
#include <exception>
#include <filesystem>
#include <string>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class ASRError : public Error {
public:
    enum class Kind {
        processingFailed,
        unsupportedPlatform,
        streamingConversionFailed,
        fileAccessFailed,
        encoderInstantiationFailed,
        notInitialized,
        invalidAudioData,
        modelLoadFailed,
        modelCompilationFailed,
    };

    static ASRError processingFailed(std::string detail);
    static ASRError unsupportedPlatform(std::string detail);
    static ASRError streamingConversionFailed(std::exception_ptr error);
    static ASRError fileAccessFailed(std::filesystem::path url, std::exception_ptr error);
    static ASRError encoderInstantiationFailed(std::string detail);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Kind kind() const { return kind_; }
    // The detail text of the string-carrying cases; empty for the others.
    const std::string& detail() const { return detail_; }
    // The file of `fileAccessFailed`; empty for the others.
    const std::filesystem::path& url() const { return url_; }
    // `errorDescription`: the same sentence as description().
    const std::string& errorDescription() const { return description(); }

private:
    ASRError(Kind kind, std::string detail, std::filesystem::path url, std::exception_ptr underlying);
    Kind kind_;
    std::string detail_;
    std::filesystem::path url_;
};

}  // namespace sonavex
