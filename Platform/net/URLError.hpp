#pragma once
// Transport failures of the HTTP client, with stable error codes so that retry policies can name them. Domain
// kURLErrorDomain.
#include <string>

#include "Platform/system/Error.hpp"

namespace platform::net {

enum class URLErrorCode : long {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    dnsLookupFailed = -1006,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    notConnectedToInternet = -1009,
    badServerResponse = -1011,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
    cannotCreateFile = -3000,
    cannotWriteToFile = -3003,
};

inline constexpr const char* kURLErrorDomain = "platform.net.URLError";

class URLError : public Error {
public:
    explicit URLError(URLErrorCode code, std::string failingURL = {}, std::string detail = {});
    URLErrorCode urlCode() const noexcept { return code_; }
    const std::string& failingURL() const noexcept { return failingURL_; }
    // The low-level reason (the transfer library's message), for logs.
    const std::string& detail() const noexcept { return detail_; }

    static std::string defaultDescription(URLErrorCode code);

private:
    URLErrorCode code_;
    std::string failingURL_;
    std::string detail_;
};

}  // namespace platform::net
