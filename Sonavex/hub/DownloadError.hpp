#pragma once
// The one thrown error of the hub and download operations, and the status error a failed HTTP answer carries.
#include <exception>
#include <string>
#include <vector>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class DownloadError : public Error {
public:
    enum class Kind {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        stalled,
        networkDisabled,
        modelMissing,
        invalidResponse,
    };

    // "Hugging Face rate limit encountered: " + message (the status is carried, not printed).
    static DownloadError rateLimited(int statusCode, std::string message);
    // "Failed to download " + path + ": " + the underlying error's description.
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    // The window is printed as whole seconds, truncated toward zero.
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();

    Kind kind() const { return kind_; }
    int statusCode() const { return statusCode_; }
    const std::string& message() const { return text_; }    // rateLimited
    const std::string& path() const { return path_; }       // downloadFailed, modelNotFound, html, invalid, stalled
    const std::string& snippet() const { return text_; }    // htmlErrorResponse
    const std::string& reason() const { return text_; }     // invalidArtifact
    const std::string& operation() const { return text_; }  // networkDisabled
    const std::string& repo() const { return path_; }       // modelMissing
    double window() const { return window_; }
    const std::vector<std::string>& missing() const { return missing_; }

private:
    DownloadError(Kind kind, std::string description, std::exception_ptr underlying = nullptr);
    Kind kind_;
    int statusCode_ = 0;
    std::string path_;
    std::string text_;
    double window_ = 0;
    std::vector<std::string> missing_;
};

// The error of an HTTP answer with an unwanted status: domain "HTTP", the status as code.
Error httpStatusError(int statusCode);

}  // namespace sonavex
