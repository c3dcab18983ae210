#pragma once
// A small HTTP client in the shape of the platform's URL-loading system, over libcurl.
//
// A URLSession owns one transfer thread (its "delegate queue"): every delegate callback of its tasks runs there, one
// at a time. Data tasks stream the response head, the body chunks and the completion to a per-task delegate and can
// be cancelled from any thread. Blocking helpers fetch into memory or into a temporary file and are cancelled by the
// calling thread's current CancellationToken. Transport failures are URLError values.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/net/HTTPHeaders.hpp"
#include "Platform/net/URLError.hpp"

namespace platform::net {

struct ProxyEndpoint {
    std::string host;  // a name or an address; an IPv6 literal with or without brackets
    int port = 0;
    bool operator==(const ProxyEndpoint&) const = default;
};

// The connection proxy dictionary of a session: the proxy for http:// requests and the one for https:// requests.
struct ProxySettings {
    std::optional<ProxyEndpoint> http;
    std::optional<ProxyEndpoint> https;
    bool empty() const { return !http && !https; }
    bool operator==(const ProxySettings&) const = default;
};

struct SessionConfiguration {
    // Absent or empty: direct connections (the environment's proxy variables are not consulted here).
    std::optional<ProxySettings> connectionProxyDictionary;
    // Idle time-out of requests that set none: a transfer that receives nothing for this long fails with timedOut.
    double timeoutIntervalForRequest = 60;
    int maximumRedirects = 16;

    static SessionConfiguration defaults() { return {}; }
};

struct URLRequest {
    std::string url;
    std::string httpMethod = "GET";
    HTTPHeaders headers;
    // Idle time-out in seconds; the session's when absent.
    std::optional<double> timeoutInterval;

    URLRequest() = default;
    explicit URLRequest(std::string u, std::optional<double> timeout = std::nullopt)
        : url(std::move(u)), timeoutInterval(timeout) {}
    void setValue(std::string value, std::string_view field) { headers.set(field, std::move(value)); }
    std::optional<std::string> value(std::string_view field) const { return headers.value(field); }
};

struct HTTPURLResponse {
    std::string url;  // the final URL after redirects
    int statusCode = 0;
    HTTPHeaders headers;
    // The Content-Length of the answer, -1 when unknown.
    int64_t expectedContentLength = -1;

    std::optional<std::string> value(std::string_view field) const { return headers.value(field); }
};

enum class ResponseDisposition { allow, cancel };

class DataTask;

// Callbacks of one data task, all on the session's transfer thread.
class DataTaskDelegate {
public:
    virtual ~DataTaskDelegate() = default;
    // The final response head (after redirects), before any body byte.
    virtual ResponseDisposition didReceiveResponse(DataTask&, const HTTPURLResponse&) {
        return ResponseDisposition::allow;
    }
    virtual void didReceiveData(DataTask&, std::string_view) {}
    // Exactly once. `error` is null on success, else a URLError (cancelled after cancel()).
    virtual void didComplete(DataTask&, std::exception_ptr) {}
};

class URLSession;

class DataTask : public std::enable_shared_from_this<DataTask> {
public:
    enum class State { suspended, running, canceling, completed };

    ~DataTask();
    DataTask(const DataTask&) = delete;
    DataTask& operator=(const DataTask&) = delete;

    // Starts the transfer (once; later calls do nothing).
    void resume();
    // Safe from any thread, also from the task's own delegate callbacks. The task completes with URLError cancelled
    // unless it completed already.
    void cancel();

    State state() const;
    uint64_t taskIdentifier() const;
    const URLRequest& originalRequest() const;
    // The response head once it arrived.
    std::optional<HTTPURLResponse> response() const;
    int64_t countOfBytesReceived() const;

    struct Impl;

private:
    friend class URLSession;
    explicit DataTask(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class URLSession {
public:
    static std::shared_ptr<URLSession> make(SessionConfiguration configuration = SessionConfiguration::defaults());
    // Cancels what still runs and waits for the transfer thread (unless called on it).
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    const SessionConfiguration& configuration() const;

    // A new suspended task; call resume() to start it. On an invalidated session the task completes with cancelled
    // as soon as it is resumed.
    std::shared_ptr<DataTask> dataTask(URLRequest request, std::shared_ptr<DataTaskDelegate> delegate);

    struct DataResult {
        std::string body;
        HTTPURLResponse response;
    };
    // One request into memory, whatever the status. Throws URLError; cancelled when the current token fires.
    DataResult data(const URLRequest& request);

    struct DownloadResult {
        std::filesystem::path location;  // a new file in the temporary folder; the caller moves or removes it
        HTTPURLResponse response;
    };
    // One request into a temporary file, whatever the status. Throws URLError; cancelled by the current token.
    DownloadResult download(const URLRequest& request);

    // No new tasks; running ones finish, then the transfer thread ends.
    void finishTasksAndInvalidate();
    // No new tasks; running ones are cancelled.
    void invalidateAndCancel();

    struct Impl;

private:
    explicit URLSession(SessionConfiguration configuration);
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform::net
