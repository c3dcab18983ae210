#pragma once
// A model hub on 127.0.0.1 (an ephemeral port) for tests: repository tree listings with paging, file resolution by
// revision with Range/If-Range, ETag and Last-Modified, and scripted faults (statuses, Retry-After, HTML pages,
// dropped connections, short bodies, slow senders, stalls, redirects). Every request is recorded.
//
// Serving synthetic model bundles: write them into a folder (see the bundle writer in this folder) and publish the
// folder with addTree(repo, folder). Point the client at baseURL() (ModelRegistry's base URL, or REGISTRY_URL).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavex::testing {

// How the hub publishes and serves one file.
struct HubFileOptions {
    // The ETag to send; by default a strong tag derived from the content.
    std::optional<std::string> etag;
    bool weakETag = false;  // send the tag as W/"..."
    bool sendETag = true;
    std::optional<std::string> lastModified;  // default: a fixed HTTP date
    bool sendLastModified = true;
    bool listSize = true;               // publish "size" in the tree listing
    std::optional<int64_t> listedSize;  // publish this size instead of the true one
    std::string contentType = "application/octet-stream";
};

class LoopbackHub {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    using FileOptions = HubFileOptions;

    // A scripted answer in place of the normal one.
    struct Reply {
        int status = 200;
        Headers headers;
        std::string body;
        std::string contentType = "text/plain";
    };

    // One scripted misbehaviour for requests whose path contains a text. Fields combine where that makes sense.
    struct Fault {
        std::optional<Reply> reply;             // answer this instead of the file or listing
        std::optional<size_t> dropAfterBytes;   // announce the whole body, close the connection after N bytes
        std::optional<size_t> stallAfterBytes;  // send N body bytes, then hold until releaseStalls()
        std::optional<size_t> shortBody;        // a complete answer whose body is only the first N bytes
        std::optional<std::chrono::milliseconds> chunkDelay;  // slow sender: one chunk per delay
        size_t chunkSize = 64 * 1024;
        bool ignoreRange = false;                // answer a range request with 200 and the whole file
        bool misalignedRange = false;            // answer a range request with 206 that starts at byte 0
        std::optional<std::string> contentType;  // send this Content-Type
        std::optional<std::string> etag;         // send this ETag (a file that changed on the server)

        static Fault status(int code, std::string body = {}, Headers headers = {});
        static Fault rateLimited(int code = 429, std::optional<std::string> retryAfter = std::nullopt);
        static Fault htmlPage(int code = 200);
        static Fault redirect(std::string location, int code = 302);
    };

    // One page of a scripted folder listing.
    struct TreePage {
        std::string body;                       // raw JSON (or anything else)
        std::optional<std::string> linkHeader;  // raw Link header value, e.g. <url>; rel="next"
        int status = 200;
        std::string contentType = "application/json";

        TreePage(std::string b, std::optional<std::string> link = std::nullopt, int code = 200,
                 std::string type = "application/json")
            : body(std::move(b)), linkHeader(std::move(link)), status(code), contentType(std::move(type)) {}
    };

    struct Request {
        std::string method;
        std::string path;    // decoded
        std::string target;  // as sent (with query)
        Headers headers;
        std::optional<std::string> header(std::string_view name) const;
    };

    LoopbackHub();
    ~LoopbackHub();
    LoopbackHub(const LoopbackHub&) = delete;
    LoopbackHub& operator=(const LoopbackHub&) = delete;

    // "http://127.0.0.1:<port>", no trailing slash.
    std::string baseURL() const;
    int port() const;

    // Repositories are addressed as the client's remote path ("Owner/name"); files by repository-relative path.
    void addFile(const std::string& repo, const std::string& path, std::string bytes, FileOptions options = {},
                 const std::string& revision = "main");
    // Serves a file from disk (large files), read at request time.
    void addFileFromDisk(const std::string& repo, const std::string& path, const std::filesystem::path& source,
                         FileOptions options = {}, const std::string& revision = "main");
    // Every regular file below `folder`, under `prefix` ("" = repository root) in the repository.
    void addTree(const std::string& repo, const std::filesystem::path& folder, const std::string& prefix = "",
                 const std::string& revision = "main");
    void removeFile(const std::string& repo, const std::string& path, const std::string& revision = "main");
    // The bytes the hub serves for a file (memory files only).
    std::optional<std::string> fileBytes(const std::string& repo, const std::string& path,
                                         const std::string& revision = "main") const;

    // Entries per listing page (0: everything on one page). Later pages are linked with rel="next".
    void setPageSize(size_t entries);
    // Replaces the listing of one folder ("" = root) by scripted pages. Page k is served for the query cursor=k
    // (the first page without cursor); use pageURL() to build links between them.
    void setTreePages(const std::string& repo, const std::string& revision, const std::string& folder,
                      std::vector<TreePage> pages);
    std::string treeURL(const std::string& repo, const std::string& revision, const std::string& folder) const;
    std::string pageURL(const std::string& repo, const std::string& revision, const std::string& folder,
                        size_t page) const;
    std::string fileURL(const std::string& repo, const std::string& path, const std::string& revision = "main") const;

    // The next `times` requests whose decoded path contains `pathContains` get the fault, in the order added.
    void addFault(std::string pathContains, Fault fault, int times = 1);
    void clearFaults();
    // Lets stalled answers go (they then close their connection).
    void releaseStalls();
    // Blocks until some answer is stalled (bounded by `timeout`); true when one is.
    bool waitForStall(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Blocks until at least `count` answers are stalled at once (bounded by `timeout`); true when they are.
    bool waitForStalls(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::vector<Request> requests() const;
    size_t countRequests(std::string_view pathContains) const;
    void clearRequests();
    // The most requests answered at the same time so far (file answers only).
    int maxConcurrentFileAnswers() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sonavex::testing
