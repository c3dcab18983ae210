/*
 * Fetches single assets over a URL session and stores them in one of two ways: the whole body in
 * memory goes to a writer, or a downloaded temporary file goes to a mover. ensure checks for the
 * asset and for offline mode, creates the parent folder and issues one request. It maps any status
 * outside 200-299 to Error::invalidResponse. fetchData and fetchToFile follow the same path for
 * callers that want the bytes or a plain atomic write. No request is retried here.
 */
#include "Sonavex/hub/AssetDownloader.hpp"

#include <system_error>

#include "Platform/system/Files.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/DownloadUtils.hpp"
#include "Sonavex/hub/HFClient.hpp"

namespace sonavex::AssetDownloader {

namespace fs = std::filesystem;

// The message embeds both status and description; the error code is always 0, and the status is
// kept separately for statusCode().
Error::Error(std::string description, int statusCode)
    : sonavex::Error("Unexpected response (status " + std::to_string(statusCode) + ") while downloading " + description,
                     "Sonavex.AssetDownloader", 0),
      description_(std::move(description)),
      statusCode_(statusCode) {}

Error Error::invalidResponse(const std::string& description, int statusCode) { return Error(description, statusCode); }

void defaultDataWriter(const std::string& bytes, const fs::path& destination) {
    platform::fs::atomicWrite(destination, bytes);
}

void defaultFileMover(const fs::path& temporary, const fs::path& destination) {
    // itemExists also sees a dangling link, so a broken link at the destination is cleared before
    // the rename.
    if (DownloadUtils::itemExists(destination)) platform::fs::removeAll(destination);
    std::error_code ec;
    fs::rename(temporary, destination, ec);
    // Any rename error falls through to the copy, not only a cross-device one.
    if (!ec) return;
    // Another file system: copy, then drop the temporary file.
    fs::copy_file(temporary, destination, fs::copy_options::overwrite_existing, ec);
    // When the copy fails the temporary file is left in place; ensure's File branch removes it
    // when this throws.
    if (ec)
        throw sonavex::Error(
            "Could not move " + temporary.string() + " to " + destination.string() + ": " + ec.message(), "POSIX",
            ec.value());
    // A failure to delete the temporary file is ignored, since the destination already holds the
    // data.
    fs::remove(temporary, ec);
}

fs::path ensure(const Descriptor& descriptor, const std::shared_ptr<platform::net::URLSession>& session,
                const AppLogger& logger) {
    // With skipIfExists this check comes before the offline test, so an asset already present is
    // returned even in offline mode.
    if (descriptor.skipIfExists && DownloadUtils::itemExists(descriptor.destinationURL))
        return descriptor.destinationURL;
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("ensure(" + descriptor.description + ")");
    platform::fs::createDirectories(descriptor.destinationURL.parent_path());
    logger.info("Downloading " + descriptor.description + " from " + descriptor.remoteURL);
    platform::net::URLRequest request(descriptor.remoteURL);
    // Data mode holds the whole body in memory and hands it to the writer; otherwise the variant
    // must hold File.
    if (const auto* data = std::get_if<TransferMode::Data>(&descriptor.transferMode.value)) {
        auto result = session->data(request);
        if (result.response.statusCode < 200 || result.response.statusCode > 299)
            throw Error::invalidResponse(descriptor.description, result.response.statusCode);
        data->store(result.body, descriptor.destinationURL);
    } else {
        const auto& file = std::get<TransferMode::File>(descriptor.transferMode.value);
        auto result = session->download(request);
        if (result.response.statusCode < 200 || result.response.statusCode > 299) {
            std::error_code ec;
            // The temporary body of a rejected answer is deleted before throwing, so error pages
            // do not pile up on disk.
            fs::remove(result.location, ec);
            throw Error::invalidResponse(descriptor.description, result.response.statusCode);
        }
        try {
            file.store(result.location, descriptor.destinationURL);
        } catch (...) {
            std::error_code ec;
            fs::remove(result.location, ec);
            throw;
        }
    }
    logger.info("Stored " + descriptor.description + " at " + descriptor.destinationURL.string());
    return descriptor.destinationURL;
}

std::string fetchData(const std::string& url, const std::string& description,
                      const std::shared_ptr<platform::net::URLSession>& session, const AppLogger& logger) {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchData(" + description + ")");
    logger.info("Fetching " + description);
    auto result = session->data(platform::net::URLRequest(url));
    if (result.response.statusCode < 200 || result.response.statusCode > 299)
        throw Error::invalidResponse(description, result.response.statusCode);
    return std::move(result.body);
}

std::size_t fetchToFile(const std::string& url, const std::string& description, const fs::path& destination,
                        const std::shared_ptr<platform::net::URLSession>& session, const AppLogger& logger) {
    // The destination is not touched until the fetch has fully succeeded, so a failed fetch leaves
    // any earlier file as it was.
    const std::string bytes = fetchData(url, description, session, logger);
    platform::fs::atomicWrite(destination, bytes);
    return bytes.size();
}

}  // namespace sonavex::AssetDownloader
