/*
 * Maps each URLErrorCode to a fixed, readable description and builds URLError values on top of the
 * shared Error base. The constructor passes that description, the domain kURLErrorDomain and the
 * enum's numeric value to Error, and keeps the code, the failing URL and the low-level detail for
 * the accessors. For example, timedOut yields "The request timed out." with code -1001.
 */
#include "Platform/net/URLError.hpp"

namespace platform::net {

// Several codes share a text, for example cannotFindHost and dnsLookupFailed, so callers that need
// to tell failures apart must compare urlCode(), not the description.
std::string URLError::defaultDescription(URLErrorCode code) {
    switch (code) {
        case URLErrorCode::cancelled:
            return "cancelled";
        case URLErrorCode::badURL:
            return "unsupported URL";
        case URLErrorCode::timedOut:
            return "The request timed out.";
        case URLErrorCode::unsupportedURL:
            return "unsupported URL";
        case URLErrorCode::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case URLErrorCode::cannotConnectToHost:
            return "Could not connect to the server.";
        case URLErrorCode::networkConnectionLost:
            return "The network connection was lost.";
        case URLErrorCode::dnsLookupFailed:
            return "A server with the specified hostname could not be found.";
        case URLErrorCode::httpTooManyRedirects:
            return "too many HTTP redirects";
        case URLErrorCode::resourceUnavailable:
            return "The requested resource is unavailable.";
        case URLErrorCode::notConnectedToInternet:
            return "The Internet connection appears to be offline.";
        case URLErrorCode::badServerResponse:
            return "cannot parse response";
        case URLErrorCode::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be made.";
        case URLErrorCode::serverCertificateUntrusted:
            return "The certificate for this server is invalid.";
        case URLErrorCode::cannotCreateFile:
            return "The file could not be created.";
        case URLErrorCode::cannotWriteToFile:
            return "The file could not be written.";
        // unknown breaks out of the switch, and so does any value outside the listed enumerators,
        // so both get the generic text below.
        case URLErrorCode::unknown:
            break;
    }
    return "An unknown error occurred.";
}

// The description comes from the code alone, so the libcurl message kept in detail never reaches
// the user-facing text.
URLError::URLError(URLErrorCode code, std::string failingURL, std::string detail)
    : Error(defaultDescription(code), kURLErrorDomain, static_cast<long>(code)),
      code_(code),
      failingURL_(std::move(failingURL)),
      detail_(std::move(detail)) {}

}  // namespace platform::net
