/*
 * Implements URLSession and DataTask over the libcurl multi interface with one transfer thread per
 * session. Caller-side calls such as resume, cancel and invalidation only queue tasks in toStart
 * or toCancel and set flags under the session mutex, then wake the multi handle. The transfer
 * thread in loop() drains those queues, drives curl_multi_perform, turns finished transfers into
 * URLError values and ends each task through complete(). The header and write callbacks run on
 * that same thread: they build the response head line by line, skip interim and redirect heads,
 * and deliver the final head once before any body chunk reaches the delegate. The blocking data()
 * and download() helpers wrap a task with a delegate that fulfils a promise.
 */
#include "Platform/net/URLSession.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Paths.hpp"
#include "Platform/system/Threads.hpp"
#include "Platform/system/Uuid.hpp"

namespace platform::net {

namespace {

// curl_global_init must run before the first multi handle exists; call_once makes sessions that
// are constructed at the same time run it only once.
void ensureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds libcurl results into the stable URLErrorCode set. For example, CURLE_RECV_ERROR and the
// HTTP/2 stream errors all become networkConnectionLost, while a failed proxy lookup is
// dnsLookupFailed and a failed host lookup is cannotFindHost. Unlisted codes become unknown.
// loop() checks cancelRequested before it uses this mapping.
URLErrorCode mapCurlCode(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return URLErrorCode::timedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
            return URLErrorCode::cannotFindHost;
        case CURLE_COULDNT_RESOLVE_PROXY:
            return URLErrorCode::dnsLookupFailed;
        case CURLE_COULDNT_CONNECT:
            return URLErrorCode::cannotConnectToHost;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return URLErrorCode::networkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CLIENTCERT:
            return URLErrorCode::secureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return URLErrorCode::serverCertificateUntrusted;
        case CURLE_URL_MALFORMAT:
            return URLErrorCode::badURL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLErrorCode::unsupportedURL;
        case CURLE_TOO_MANY_REDIRECTS:
            return URLErrorCode::httpTooManyRedirects;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return URLErrorCode::badServerResponse;
        case CURLE_ABORTED_BY_CALLBACK:
            return URLErrorCode::cancelled;
        default:
            return URLErrorCode::unknown;
    }
}

// Strips only space, tab, CR and LF from both ends. For example, " 42\r\n" becomes "42", and input
// made only of whitespace becomes empty.
std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// Accepts plain decimal digits only, with no sign and no spaces. Empty input gives nullopt.
std::optional<int64_t> parseInt64(const std::string& s) {
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        // Rejects the value before multiplying once v exceeds (INT64_MAX - 9) / 10, so v * 10 + 9
        // can never overflow. A few values just below INT64_MAX are refused as a result.
        if (v > (INT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// An IPv6 literal is bracketed in a proxy address.
std::string proxyURL(const ProxyEndpoint& p) {
    bool ipv6 = p.host.find(':') != std::string::npos && p.host.front() != '[';
    return "http://" + (ipv6 ? "[" + p.host + "]" : p.host) + ":" + std::to_string(p.port);
}

}  // namespace

// Per-task state. Fields under the mutex and the atomics may be read from any thread. Fields from
// idleTimeout on are touched only by the transfer thread's callbacks and loop.
struct DataTask::Impl {
    uint64_t identifier = 0;
    URLRequest request;
    std::shared_ptr<DataTaskDelegate> delegate;
    // Weak, so a task never keeps its session alive; resume() and cancel() treat an expired
    // session as gone.
    std::weak_ptr<URLSession::Impl> session;
    int maximumRedirects = 16;
    std::optional<ProxySettings> proxies;

    mutable std::mutex mutex;  // guards state, response
    // Moves suspended, then running (resume), then canceling (cancel from running), then
    // completed, which only complete() and resume()'s no-session path set.
    State state = State::suspended;
    std::optional<HTTPURLResponse> response;
    // Set by cancel() on any thread. Once it is true, both callbacks return 0 and libcurl aborts
    // the transfer.
    std::atomic<bool> cancelRequested{false};
    std::atomic<int64_t> bytesReceived{0};

    // Transfer-thread only.
    double idleTimeout = 0;  // seconds; 0 = none
    // Refreshed by every header and body callback; loop() measures idleTimeout from it.
    std::chrono::steady_clock::time_point lastActivity;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    // Makes complete() idempotent, because a task can be both cancelled and reported finished in
    // the same pass.
    bool completed = false;
    // Once true, further header lines are treated as trailers and body chunks go straight to the
    // delegate.
    bool headDelivered = false;
    // The status of the latest status line; 0 until one is seen.
    int pendingStatus = 0;
    std::vector<std::pair<std::string, std::string>> pendingFields;
    // Set by the DataTask constructor so the callbacks can hand the delegate a DataTask&. Impl is
    // owned by that task, so it never outlives it.
    DataTask* owner = nullptr;

    // The easy handle is freed here, not in complete(), which only detaches it from the multi
    // handle.
    ~Impl() {
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
    }
};

// Shared between URLSession, the tasks (weakly) and the transfer thread, which holds a strong
// reference through startThread().
struct URLSession::Impl : std::enable_shared_from_this<URLSession::Impl> {
    SessionConfiguration configuration;
    CURLM* multi = nullptr;

    // Guards toStart, toCancel, invalidated, cancelAll, threadRunning and the thread handle.
    std::mutex mutex;
    std::vector<std::shared_ptr<DataTask>> toStart;
    std::vector<std::shared_ptr<DataTask>> toCancel;
    bool invalidated = false;
    // Sticky once set: every later pass cancels all queued and running tasks.
    bool cancelAll = false;
    // True from startThread() until loop() returns. thread may still hold a finished but joinable
    // thread while this is false.
    bool threadRunning = false;

    // Transfer-thread only.
    std::unordered_map<CURL*, std::shared_ptr<DataTask>> running;

    std::thread thread;
    std::atomic<uint64_t> nextIdentifier{1};

    ~Impl() {
        // The last owner may be the transfer thread itself, on its way out; any other finds it ended or ending.
        joinUnlessSelf(thread);
        // Cleaned up only after the join, because loop() uses the multi handle until it returns.
        if (multi) curl_multi_cleanup(multi);
    }

    // curl_multi_wakeup interrupts a pending curl_multi_poll, so queued work is seen at once
    // rather than after up to one second.
    void wake() {
        if (multi) curl_multi_wakeup(multi);
    }

    void startThread();
    void loop();
    void addTask(const std::shared_ptr<DataTask>& task);
    void complete(const std::shared_ptr<DataTask>& task, std::exception_ptr error);
};

namespace {

size_t headerCallback(char* buffer, size_t size, size_t count, void* userdata);
size_t writeCallback(char* buffer, size_t size, size_t count, void* userdata);

// Builds the easy handle for one task and returns false only when curl_easy_init fails. Redirects
// are followed by libcurl and limited to http and https.
bool configureEasy(DataTask::Impl& t) {
    CURL* e = curl_easy_init();
    if (!e) return false;
    // Stored at once so that ~Impl frees the handle whatever happens next.
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(t.maximumRedirects));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "Sonavex/1.0");
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);

    const std::string& method = t.request.httpMethod;
    // HEAD uses NOBODY so libcurl does not wait for a body. Other non-GET verbs are sent as a
    // custom method string, and GET is libcurl's default.
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    for (const auto& [name, value] : t.request.headers.fields()) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    if (t.headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);

    // Idle time-out: the connection must be made within the interval; the transfer thread enforces the rest.
    if (t.idleTimeout > 0) {
        // Converts seconds to milliseconds, capped at 1e9 to fit a long and raised to at least 1,
        // since 0 would mean libcurl's default. For example, 0.0004 s gives 0 ms, which becomes 1.
        long ms = static_cast<long>(std::min(t.idleTimeout * 1000.0, 1e9));
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(ms, 1L));
    }
    // Starts the idle clock now, so a transfer that never produces a byte still times out in
    // loop().
    t.lastActivity = std::chrono::steady_clock::now();

    // The proxy for the request's scheme; an empty proxy also stops libcurl from reading proxy variables.
    std::string proxy;
    if (t.proxies) {
        // Only the all-lowercase and all-uppercase "https:" prefixes select the https proxy; every
        // other URL uses the http entry.
        bool https = t.request.url.rfind("https:", 0) == 0 || t.request.url.rfind("HTTPS:", 0) == 0;
        const auto& endpoint = https ? t.proxies->https : t.proxies->http;
        if (endpoint) proxy = proxyURL(*endpoint);
    }
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCallback);
    // The Impl pointer is the userdata of both callbacks; running keeps the task, and so this
    // Impl, alive while the handle is in the multi.
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    return true;
}

// Builds the response from the pending status and fields, using libcurl's effective URL after
// redirects. It publishes the response under the mutex, then asks the delegate. A false result
// makes the callback return 0.
bool deliverHead(DataTask::Impl& t) {
    HTTPURLResponse r;
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    r.url = effective ? effective : t.request.url;
    r.statusCode = t.pendingStatus;
    for (auto& [name, value] : t.pendingFields) r.headers.add(std::move(name), std::move(value));
    t.pendingFields.clear();
    // For example, " 1024" trims to "1024", which gives 1024. A missing or non-numeric
    // Content-Length leaves -1.
    if (auto len = r.headers.value("Content-Length"))
        if (auto v = parseInt64(trim(*len))) r.expectedContentLength = *v;
    {
        std::lock_guard l(t.mutex);
        t.response = r;
    }
    t.headDelivered = true;
    ResponseDisposition d = t.delegate ? t.delegate->didReceiveResponse(*t.owner, r) : ResponseDisposition::allow;
    if (d == ResponseDisposition::cancel) t.cancelRequested = true;
    // The delegate may also have called cancel() itself, which this read of the flag also catches.
    return !t.cancelRequested;
}

// libcurl calls this once per header line, including the status lines of interim and redirect
// responses. Returning anything but n aborts the transfer.
size_t headerCallback(char* buffer, size_t size, size_t count, void* userdata) {
    auto& t = *static_cast<DataTask::Impl*>(userdata);
    const size_t n = size * count;
    if (t.cancelRequested) return 0;
    t.lastActivity = std::chrono::steady_clock::now();
    if (t.headDelivered) return n;  // trailers
    std::string_view line(buffer, n);
    // A status line starts a new head, so fields from an earlier interim or redirect head are
    // dropped. For example, "HTTP/1.1 404 Not Found" gives 404, and "HTTP/2 200" gives 200.
    if (line.rfind("HTTP/", 0) == 0) {
        t.pendingFields.clear();
        t.pendingStatus = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            int status = 0;
            size_t i = sp + 1;
            while (i < line.size() && line[i] >= '0' && line[i] <= '9') status = status * 10 + (line[i++] - '0');
            t.pendingStatus = status;
        }
        return n;
    }
    std::string trimmed = trim(line);
    // A blank line ends a head.
    if (trimmed.empty()) {
        int status = t.pendingStatus;
        if (status >= 100 && status < 200) return n;  // interim answer
        // A 3xx without Location, or a status such as 304, counts as final and is delivered.
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        bool hasLocation = std::any_of(t.pendingFields.begin(), t.pendingFields.end(),
                                       [](const auto& f) { return HTTPHeaders::namesEqual(f.first, "Location"); });
        // libcurl follows this redirect itself; the next response head is the one that counts.
        if (redirect && hasLocation) return n;
        return deliverHead(t) ? n : 0;
    }
    if (line[0] == ' ' || line[0] == '\t') {
        // Obsolete line folding: continue the previous field.
        if (!t.pendingFields.empty()) t.pendingFields.back().second += " " + trimmed;
        return n;
    }
    auto colon = line.find(':');
    // Lines without a colon are ignored.
    if (colon == std::string_view::npos) return n;
    // For example, "Content-Type:  text/html\r\n" becomes the pair ("Content-Type", "text/html").
    std::string name = trim(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    t.pendingFields.emplace_back(std::move(name), std::move(value));
    return n;
}

// Receives body chunks, delivering the head first if the blank line ending it has not produced it.
size_t writeCallback(char* buffer, size_t size, size_t count, void* userdata) {
    auto& t = *static_cast<DataTask::Impl*>(userdata);
    const size_t n = size * count;
    if (t.cancelRequested) return 0;
    t.lastActivity = std::chrono::steady_clock::now();
    if (!t.headDelivered) {
        // A body before any final head (a followed redirect's body, or a server without a status line).
        if (t.pendingStatus == 0) return n;
        if (t.pendingStatus >= 300 && t.pendingStatus < 400) return n;  // a followed redirect's own body
        if (!deliverHead(t)) return 0;
    }
    // Counts only bytes handed to the delegate; skipped redirect bodies are not included.
    t.bytesReceived += static_cast<int64_t>(n);
    if (t.delegate) t.delegate->didReceiveData(*t.owner, std::string_view(buffer, n));
    // The delegate may cancel during didReceiveData; returning 0 then ends the transfer at once.
    return t.cancelRequested ? 0 : n;
}

}  // namespace

void URLSession::Impl::startThread() {
    // Called with the mutex held.
    if (threadRunning) return;
    // loop() can return on its own and leave a joinable thread. Assigning over a joinable
    // std::thread calls std::terminate, so it must be joined first.
    joinUnlessSelf(thread);  // a previous run that ended on its own
    threadRunning = true;
    // The thread keeps Impl alive through self, which is why ~Impl may run on the transfer thread.
    auto self = shared_from_this();
    thread = std::thread([self] { self->loop(); });
}

// On failure the task completes at once with unknown and a short detail. On success it is recorded
// in running so that finished messages can find it.
void URLSession::Impl::addTask(const std::shared_ptr<DataTask>& task) {
    auto& t = *task->impl_;
    if (!configureEasy(t)) {
        complete(task, std::make_exception_ptr(URLError(URLErrorCode::unknown, t.request.url, "no transfer handle")));
        return;
    }
    if (curl_multi_add_handle(multi, t.easy) != CURLM_OK) {
        complete(task, std::make_exception_ptr(URLError(URLErrorCode::unknown, t.request.url, "cannot add transfer")));
        return;
    }
    running.emplace(t.easy, task);
}

// Runs once per task. The handle is removed from the multi only if it is still in running, so
// tasks that were never added skip it.
void URLSession::Impl::complete(const std::shared_ptr<DataTask>& task, std::exception_ptr error) {
    auto& t = *task->impl_;
    if (t.completed) return;
    t.completed = true;
    if (t.easy) {
        if (running.erase(t.easy) > 0) curl_multi_remove_handle(multi, t.easy);
    }
    {
        std::lock_guard l(t.mutex);
        // Set before the delegate runs, so state() reads completed inside didComplete.
        t.state = DataTask::State::completed;
    }
    // The local copy keeps the delegate alive for the call, even though the member is reset right
    // after.
    auto delegate = t.delegate;
    if (delegate) delegate->didComplete(*task, error);
    // The delegate is released once the task ended, so that cycles through it cannot outlive the transfer.
    t.delegate.reset();
}

// Each pass takes the queued work under the lock, starts or cancels tasks, performs transfers,
// collects finished ones, enforces idle time-outs and then waits.
void URLSession::Impl::loop() {
    for (;;) {
        std::vector<std::shared_ptr<DataTask>> starting, cancelling;
        bool dropAll = false;
        {
            std::lock_guard l(mutex);
            starting.swap(toStart);
            cancelling.swap(toCancel);
            dropAll = cancelAll;
            // Clearing threadRunning under the same lock as this check means a concurrent resume()
            // either queues before the check or starts a new thread.
            if (invalidated && starting.empty() && cancelling.empty() && running.empty()) {
                threadRunning = false;
                return;
            }
        }
        for (auto& task : starting) {
            // Tasks cancelled before the thread picked them up complete as cancelled without ever
            // getting an easy handle.
            if (dropAll || task->impl_->cancelRequested) {
                complete(task, std::make_exception_ptr(URLError(URLErrorCode::cancelled, task->impl_->request.url)));
            } else {
                addTask(task);
            }
        }
        if (dropAll) {
            // Only collected here, because complete() erases from running and would break this
            // iteration.
            for (auto& [easy, task] : running) {
                (void)easy;
                task->impl_->cancelRequested = true;
                cancelling.push_back(task);
            }
        }
        // A task already completed earlier in this pass is skipped by complete()'s flag.
        for (auto& task : cancelling)
            complete(task, std::make_exception_ptr(URLError(URLErrorCode::cancelled, task->impl_->request.url)));

        int stillRunning = 0;
        curl_multi_perform(multi, &stillRunning);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = running.find(msg->easy_handle);
            // Handles missing from running were already completed, for example by a cancel earlier
            // in this pass.
            if (it == running.end()) continue;
            auto task = it->second;
            auto& t = *task->impl_;
            CURLcode result = msg->data.result;
            std::exception_ptr error;
            // Cancellation takes precedence over libcurl's result, so a transfer aborted by a
            // callback returning 0 reports cancelled.
            if (t.cancelRequested) {
                error = std::make_exception_ptr(URLError(URLErrorCode::cancelled, t.request.url));
            } else if (result != CURLE_OK) {
                error =
                    std::make_exception_ptr(URLError(mapCurlCode(result), t.request.url, curl_easy_strerror(result)));
            } else if (!t.headDelivered) {
                if (t.pendingStatus > 0 && deliverHead(t)) {
                    // An answer without body whose head ended the transfer.
                } else {
                    // A pendingStatus of 0 means no status line was ever seen, which is reported
                    // as badServerResponse.
                    error = std::make_exception_ptr(URLError(
                        t.cancelRequested ? URLErrorCode::cancelled : URLErrorCode::badServerResponse, t.request.url));
                }
            }
            complete(task, error);
        }

        // Idle time-outs, and how long the next wait may last.
        auto now = std::chrono::steady_clock::now();
        // The wait is capped at one second, so the queues and deadlines are checked again at least
        // that often.
        auto nextDeadline = now + std::chrono::seconds(1);
        std::vector<std::shared_ptr<DataTask>> idle;
        for (auto& [easy, task] : running) {
            (void)easy;
            auto& t = *task->impl_;
            if (t.idleTimeout <= 0) continue;
            // For example, with idleTimeout 2.5 s and the last activity 1 s ago, the deadline is
            // 1.5 s away and bounds the next wait.
            auto deadline = t.lastActivity + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                 std::chrono::duration<double>(t.idleTimeout));
            if (deadline <= now)
                idle.push_back(task);
            else
                nextDeadline = std::min(nextDeadline, deadline);
        }
        for (auto& task : idle)
            complete(task, std::make_exception_ptr(URLError(URLErrorCode::timedOut, task->impl_->request.url)));
        // After time-outs the loop restarts at once instead of waiting.
        if (!idle.empty()) continue;
        // Adding 1 ms rounds up, so the poll does not wake just before the deadline. The result is
        // clamped to 1 to 1000 ms; for example, 1499 ms becomes 1500 ms, then 1000.
        auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(nextDeadline - now).count() + 1;
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<long long>(waitMs, 1, 1000)), nullptr);
    }
}

DataTask::DataTask(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }
DataTask::~DataTask() = default;

// Only the first call from suspended proceeds. Without a session, the task completes on the
// calling thread rather than on a transfer thread.
void DataTask::resume() {
    auto session = impl_->session.lock();
    {
        std::lock_guard l(impl_->mutex);
        if (impl_->state != State::suspended) return;
        impl_->state = State::running;
    }
    if (!session) {
        // The session is gone: nothing will ever run this task.
        impl_->cancelRequested = true;
        {
            std::lock_guard l(impl_->mutex);
            impl_->state = State::completed;
        }
        if (impl_->delegate)
            impl_->delegate->didComplete(
                *this, std::make_exception_ptr(URLError(URLErrorCode::cancelled, impl_->request.url)));
        impl_->delegate.reset();
        return;
    }
    {
        std::lock_guard l(session->mutex);
        // On an invalidated session the task is still queued, and loop() completes it as
        // cancelled, starting a thread if none runs.
        if (session->invalidated) impl_->cancelRequested = true;
        // shared_from_this requires shared ownership, which dataTask() always provides.
        session->toStart.push_back(shared_from_this());
        session->startThread();
    }
    session->wake();
}

// The flag is set first so the callbacks abort at once, even before the transfer thread reads
// toCancel.
void DataTask::cancel() {
    impl_->cancelRequested = true;
    {
        std::lock_guard l(impl_->mutex);
        if (impl_->state == State::completed) return;
        // A suspended task keeps its state here but is still queued, and loop() completes it as
        // cancelled.
        if (impl_->state == State::running) impl_->state = State::canceling;
    }
    auto session = impl_->session.lock();
    if (!session) return;
    {
        std::lock_guard l(session->mutex);
        session->toCancel.push_back(shared_from_this());
        session->startThread();
    }
    session->wake();
}

DataTask::State DataTask::state() const {
    std::lock_guard l(impl_->mutex);
    return impl_->state;
}
uint64_t DataTask::taskIdentifier() const { return impl_->identifier; }
const URLRequest& DataTask::originalRequest() const { return impl_->request; }
std::optional<HTTPURLResponse> DataTask::response() const {
    std::lock_guard l(impl_->mutex);
    return impl_->response;
}
int64_t DataTask::countOfBytesReceived() const { return impl_->bytesReceived; }

// The constructor is private, so make() uses new instead of make_shared.
std::shared_ptr<URLSession> URLSession::make(SessionConfiguration configuration) {
    return std::shared_ptr<URLSession>(new URLSession(std::move(configuration)));
}

URLSession::URLSession(SessionConfiguration configuration) : impl_(std::make_shared<Impl>()) {
    // Runs before curl_multi_init, which needs libcurl's global setup.
    ensureCurlInitialised();
    impl_->configuration = std::move(configuration);
    impl_->multi = curl_multi_init();
}

// The thread handle is moved out under the lock and joined after it is released, because loop()
// takes the same lock before it can exit.
URLSession::~URLSession() {
    std::thread thread;
    {
        std::lock_guard l(impl_->mutex);
        impl_->invalidated = true;
        impl_->cancelAll = true;
        thread = std::move(impl_->thread);
    }
    impl_->wake();
    joinUnlessSelf(thread);
}

const SessionConfiguration& URLSession::configuration() const { return impl_->configuration; }

std::shared_ptr<DataTask> URLSession::dataTask(URLRequest request, std::shared_ptr<DataTaskDelegate> delegate) {
    auto impl = std::make_unique<DataTask::Impl>();
    // Identifiers come from an atomic counter starting at 1 and are unique within a session.
    impl->identifier = impl_->nextIdentifier++;
    impl->request = std::move(request);
    impl->delegate = std::move(delegate);
    impl->session = impl_;
    // The request's time-out, or the session's if it has none. For example, with no request value
    // and a session value of 60, the task times out after 60 idle seconds.
    impl->idleTimeout = impl->request.timeoutInterval.value_or(impl_->configuration.timeoutIntervalForRequest);
    impl->maximumRedirects = impl_->configuration.maximumRedirects;
    // An empty proxy dictionary leaves proxies unset, so the connection is direct.
    if (impl_->configuration.connectionProxyDictionary && !impl_->configuration.connectionProxyDictionary->empty())
        impl->proxies = impl_->configuration.connectionProxyDictionary;
    return std::shared_ptr<DataTask>(new DataTask(std::move(impl)));
}

void URLSession::finishTasksAndInvalidate() {
    {
        std::lock_guard l(impl_->mutex);
        // Only marks the session; loop() exits once the queues and running are empty.
        impl_->invalidated = true;
    }
    impl_->wake();
}

void URLSession::invalidateAndCancel() {
    {
        std::lock_guard l(impl_->mutex);
        impl_->invalidated = true;
        // cancelAll makes the next pass cancel every queued and running task.
        impl_->cancelAll = true;
    }
    impl_->wake();
}

namespace {

// Runs a task to completion on the calling thread's behalf, cancelling it when the current token fires.
void runBlocking(const std::shared_ptr<DataTask>& task, std::future<void>& done) {
    // The registration lives until the task finishes. It captures a weak pointer, so the token
    // never keeps the task alive.
    CancellationRegistration onCancel(currentCancellationToken(), [weak = std::weak_ptr<DataTask>(task)] {
        if (auto t = weak.lock()) t->cancel();
    });
    task->resume();
    // Returns once the delegate's didComplete has fulfilled the promise.
    done.wait();
}

// Collects the whole body in memory; the promise is fulfilled in didComplete.
class MemoryDelegate final : public DataTaskDelegate {
public:
    std::string body;
    std::optional<HTTPURLResponse> response;
    std::exception_ptr error;
    std::promise<void> promise;

    ResponseDisposition didReceiveResponse(DataTask&, const HTTPURLResponse& r) override {
        response = r;
        return ResponseDisposition::allow;
    }
    void didReceiveData(DataTask&, std::string_view chunk) override { body.append(chunk); }
    void didComplete(DataTask&, std::exception_ptr e) override {
        error = e;
        promise.set_value();
    }
};

class FileDelegate final : public DataTaskDelegate {
public:
    std::filesystem::path location;
    int fd = -1;
    std::optional<HTTPURLResponse> response;
    std::exception_ptr error;
    std::exception_ptr writeError;
    std::promise<void> promise;

    ResponseDisposition didReceiveResponse(DataTask& task, const HTTPURLResponse& r) override {
        response = r;
        // The file is created only when the final head arrives, with owner-only permissions and
        // truncated if present.
        fd = ::open(location.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            writeError = std::make_exception_ptr(
                URLError(URLErrorCode::cannotCreateFile, task.originalRequest().url, std::strerror(errno)));
            // Returning cancel aborts the transfer; didComplete then reports the recorded
            // cannotCreateFile error.
            return ResponseDisposition::cancel;
        }
        return ResponseDisposition::allow;
    }
    void didReceiveData(DataTask& task, std::string_view chunk) override {
        const char* p = chunk.data();
        size_t left = chunk.size();
        while (left > 0) {
            // Loops over partial writes and retries on EINTR. For example, if a 256 KiB chunk is
            // only partly written, the rest is written on the next turn.
            ssize_t w = ::write(fd, p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                writeError = std::make_exception_ptr(
                    URLError(URLErrorCode::cannotWriteToFile, task.originalRequest().url, std::strerror(errno)));
                // cancel() from inside the callback sets cancelRequested, so writeCallback returns
                // 0 after this call.
                task.cancel();
                return;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
    }
    void didComplete(DataTask&, std::exception_ptr e) override {
        if (fd >= 0) ::close(fd);
        fd = -1;
        // A file error takes precedence over the cancelled error it caused.
        error = writeError ? writeError : e;
        promise.set_value();
    }
};

}  // namespace

// Blocks until the task completes. The status code is not checked; only transport failures or a
// missing head throw.
URLSession::DataResult URLSession::data(const URLRequest& request) {
    auto delegate = std::make_shared<MemoryDelegate>();
    auto done = delegate->promise.get_future();
    auto task = dataTask(request, delegate);
    runBlocking(task, done);
    if (delegate->error) std::rethrow_exception(delegate->error);
    if (!delegate->response) throw URLError(URLErrorCode::badServerResponse, request.url);
    return {std::move(delegate->body), std::move(*delegate->response)};
}

URLSession::DownloadResult URLSession::download(const URLRequest& request) {
    auto delegate = std::make_shared<FileDelegate>();
    // A UUID-based name keeps concurrent downloads from sharing a file.
    delegate->location = paths::tempDir() / ("PlatformDownload_" + makeUuidString() + ".tmp");
    auto done = delegate->promise.get_future();
    auto task = dataTask(request, delegate);
    runBlocking(task, done);
    // On failure the partial or empty file is removed, and errors from the removal are ignored
    // through ec.
    if (delegate->error || !delegate->response) {
        std::error_code ec;
        std::filesystem::remove(delegate->location, ec);
        if (delegate->error) std::rethrow_exception(delegate->error);
        throw URLError(URLErrorCode::badServerResponse, request.url);
    }
    // On success the caller owns the file at location.
    return {delegate->location, std::move(*delegate->response)};
}

}  // namespace platform::net
