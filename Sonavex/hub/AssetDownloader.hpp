#pragma once
// One individually addressed file (a lexicon, a dictionary file) from a full URL into a fixed place on disk, outside
// the repository machinery: no listing, no resume, no retries, no token. Offline mode forbids it like every other
// download.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "Platform/net/URLSession.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex::AssetDownloader {

// Stores bytes received into memory at the destination.
using DataWriter = std::function<void(const std::string& bytes, const std::filesystem::path& destination)>;
// Stores a body received into a temporary file at the destination.
using FileMover = std::function<void(const std::filesystem::path& temporary, const std::filesystem::path& destination)>;

struct TransferMode {
    struct Data {
        DataWriter store;
    };
    struct File {
        FileMover store;
    };
    std::variant<Data, File> value;

    static TransferMode data(DataWriter store) { return {Data{std::move(store)}}; }
    static TransferMode file(FileMover store) { return {File{std::move(store)}}; }
};

// Writes the bytes atomically (temporary file, then rename).
void defaultDataWriter(const std::string& bytes, const std::filesystem::path& destination);
// Removes an existing destination (a failure is thrown), then moves the temporary file there.
void defaultFileMover(const std::filesystem::path& temporary, const std::filesystem::path& destination);

struct Descriptor {
    std::string description;  // a short human name, used in error texts
    std::string remoteURL;
    std::filesystem::path destinationURL;
    bool skipIfExists = true;
    TransferMode transferMode = TransferMode::data(defaultDataWriter);
};

class Error : public sonavex::Error {
public:
    // "Unexpected response (status " + statusCode + ") while downloading " + description.
    static Error invalidResponse(const std::string& description, int statusCode);
    const std::string& assetDescription() const { return description_; }
    int statusCode() const { return statusCode_; }

private:
    Error(std::string description, int statusCode);
    std::string description_;
    int statusCode_;
};

// Fetches the asset unless it is there (skipIfExists) and returns the destination. Throws DownloadError
// networkDisabled in offline mode, the session's URL errors, Error::invalidResponse for a status outside 200-299,
// and the storing function's errors.
std::filesystem::path ensure(const Descriptor& descriptor, const std::shared_ptr<platform::net::URLSession>& session,
                             const AppLogger& logger);
// GETs the URL into memory; Error::invalidResponse for a status outside 200-299.
std::string fetchData(const std::string& url, const std::string& description,
                      const std::shared_ptr<platform::net::URLSession>& session, const AppLogger& logger);
// fetchData, then an atomic write of the bytes to `destination` (its folder must exist); returns the byte count.
// Nothing is written when the fetch fails.
std::size_t fetchToFile(const std::string& url, const std::string& description, const std::filesystem::path& destination,
                        const std::shared_ptr<platform::net::URLSession>& session, const AppLogger& logger);

}  // namespace sonavex::AssetDownloader
