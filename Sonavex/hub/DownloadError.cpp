/*
 * Builds the hub's DownloadError values. Each factory composes a readable message and stores the
 * kind as the error code under the domain "Sonavex.DownloadError". It fills only the fields that
 * kind's accessors read, so path_ and text_ mean different things for different kinds.
 * httpStatusError gives the plain HTTP-domain error that downloadFailed wraps as its cause.
 */
#include "Sonavex/hub/DownloadError.hpp"

#include <cmath>

namespace sonavex {

// The error code is the Kind's position in the enum: rateLimited is 0 and invalidResponse is 8.
// Reordering the enum changes every code.
DownloadError::DownloadError(Kind kind, std::string description, std::exception_ptr underlying)
    : Error(std::move(description), "Sonavex.DownloadError", static_cast<long>(kind), std::move(underlying)),
      kind_(kind) {}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    DownloadError e(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
    e.statusCode_ = statusCode;
    // The message is printed after the prefix and also kept as text_ for message().
    e.text_ = std::move(message);
    return e;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    // The underlying error is described inside the message and also passed on as the nested cause.
    DownloadError e(Kind::downloadFailed, "Failed to download " + path + ": " + describe(underlying), underlying);
    e.path_ = std::move(path);
    return e;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError e(Kind::modelNotFound, "Model file not found: " + path);
    e.path_ = std::move(path);
    return e;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError e(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                                 " (rate limit or server issue): " + snippet);
    e.path_ = std::move(path);
    e.text_ = std::move(snippet);
    return e;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError e(Kind::invalidArtifact,
                    "Downloaded artifact for " + path + " is invalid (" + reason + "); refusing to cache it.");
    e.path_ = std::move(path);
    e.text_ = std::move(reason);
    return e;
}

DownloadError DownloadError::stalled(std::string path, double window) {
    double whole = std::trunc(window);
    // trunc drops the fraction toward zero, so 120.9 prints "120" and -1.5 prints "-1". NaN or
    // infinity prints "0", which also keeps the cast to long long defined. The exact window stays
    // in window_.
    std::string seconds = std::isfinite(whole) ? std::to_string(static_cast<long long>(whole)) : "0";
    DownloadError e(Kind::stalled, "Download of " + path + " stalled (no meaningful progress for " + seconds +
                                       "s); cancelled for retry.");
    e.path_ = std::move(path);
    e.window_ = window;
    return e;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError e(Kind::networkDisabled, "Sonavex offline mode: " + operation + " blocked");
    e.text_ = std::move(operation);
    return e;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    std::string joined;
    // Joins with ", " and no trailing separator: {"a", "b"} gives "a, b", and an empty list leaves
    // nothing after the colon.
    for (size_t i = 0; i < missing.size(); ++i) joined += (i ? ", " : "") + missing[i];
    DownloadError e(Kind::modelMissing, "Sonavex offline mode: required models missing for " + repo + ": " + joined);
    e.path_ = std::move(repo);
    e.missing_ = std::move(missing);
    return e;
}

DownloadError DownloadError::invalidResponse() {
    return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

Error httpStatusError(int statusCode) {
    // The status appears in the text and is also the code: 404 gives code 404 and "(HTTP error
    // 404.)".
    return Error("The operation couldn\u2019t be completed. (HTTP error " + std::to_string(statusCode) + ".)", "HTTP",
                 statusCode);
}

}  // namespace sonavex
