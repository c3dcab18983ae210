// One file transfer: a data task on a session of its own whose delegate writes the body straight into the partial
// file, reports the bytes written, and runs a watchdog that cancels a transfer making too little progress.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "Platform/system/Cancellation.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/DownloadUtils.hpp"
#include "Sonavex/hub/FileDownloader.hpp"
#include "Sonavex/hub/HFClient.hpp"
#include "Sonavex/hub/HubTiming.hpp"

namespace sonavex::FileDownloader {

namespace fs = std::filesystem;
using platform::net::DataTask;
using platform::net::DataTaskDelegate;
using platform::net::HTTPURLResponse;
using platform::net::ResponseDisposition;
using platform::net::URLRequest;
using platform::net::URLSession;

namespace {

// A POSIX-domain error whose code is the errno value, which StorageFullError::isStorageFull
// recognises for ENOSPC and EDQUOT.
Error fileError(const std::string& what, const fs::path& p, int err) {
    return Error(what + " " + p.string() + ": " + std::strerror(err), "POSIX", err);
}

// "bytes 1000-4999/5000" -> first byte (1000); nothing when the header is absent or unreadable.
std::optional<int64_t> contentRangeStart(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    auto space = header->find(' ');
    auto dash = header->find('-');
    // Requires at least one character between the space and the dash: for "bytes 1000-4999/5000"
    // the space is at 5, the dash at 10, and the digits are "1000".
    if (space == std::string::npos || dash == std::string::npos || dash <= space + 1) return std::nullopt;
    try {
        size_t used = 0;
        std::string digits = header->substr(space + 1, dash - space - 1);
        int64_t v = std::stoll(digits, &used);
        // Rejects text such as "10x", where stoll would stop early and return 10.
        if (used != digits.size()) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

// The full size after the last "/" of Content-Range, when it is a decimal number.
std::optional<int64_t> contentRangeTotal(const std::optional<std::string>& header) {
    if (!header) return std::nullopt;
    // The last slash is used; a total of "*" fails the digit check below and gives nothing.
    auto slash = header->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    std::string digits = header->substr(slash + 1);
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) digits.pop_back();
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
        return std::stoll(digits);
    } catch (...) {
        return std::nullopt;
    }
}

// Shared by the caller thread blocked in waitForResult, the session's delegate callbacks and the
// watchdog timer. While the transfer runs, state_ is read and written under mutex_, and outside
// calls (task cancel, progress and response callbacks, logging) are made after the lock is
// released.
class StreamingDownloadDelegate final : public DataTaskDelegate,
                                        public std::enable_shared_from_this<StreamingDownloadDelegate> {
public:
    StreamingDownloadDelegate(fs::path destination, int64_t resumeOffset, std::string path, int64_t minStallBytes,
                              double stallWindow, LiveBytesCallback onProgress, ResponseHook onResponse)
        : destination_(std::move(destination)),
          resumeOffset_(resumeOffset),
          path_(std::move(path)),
          minStallBytes_(minStallBytes),
          stallWindow_(stallWindow),
          onProgress_(std::move(onProgress)),
          onResponse_(std::move(onResponse)) {}

    // Closes a descriptor that didComplete never closed and stops a watchdog that is still
    // scheduled.
    ~StreamingDownloadDelegate() override {
        if (state_.fd >= 0) ::close(state_.fd);
        if (state_.watchdog) state_.watchdog->cancel();
    }

    // Binds the task and starts the watchdog. False when the caller cancelled already (the result is then set).
    bool attach(const std::shared_ptr<DataTask>& task) {
        {
            // A cancellation that arrived before the task existed becomes the final result here;
            // finished is set so that didComplete leaves this result alone.
            std::unique_lock l(mutex_);
            if (state_.cancelled) {
                state_.finished = true;
                state_.error = std::make_exception_ptr(platform::CancellationError());
                l.unlock();
                task->cancel();
                cv_.notify_all();
                return false;
            }
            state_.task = task;
        }
        // No watchdog runs when the threshold is below one byte or the window is not positive, NaN
        // included.
        if (minStallBytes_ < 1 || !(stallWindow_ > 0)) return true;
        // The timer holds only a weak reference, so it has no effect when it fires after the
        // delegate is gone.
        std::weak_ptr<StreamingDownloadDelegate> weak = weak_from_this();
        auto timer = HubTiming::watchdogQueue().schedule(stallWindow_, [weak] {
            if (auto self = weak.lock()) self->checkStall();
        });
        std::unique_lock l(mutex_);
        // didComplete may have run while the timer was being scheduled; it took no watchdog then,
        // so the timer is cancelled here.
        if (state_.finished) {
            l.unlock();
            timer->cancel();
        } else {
            state_.watchdog = std::move(timer);
        }
        return true;
    }

    // The calling task was cancelled.
    void cancelFromCaller() {
        // Setting cancelled before the task exists lets attach see it; once a task is bound, it is
        // cancelled directly, outside the lock.
        std::shared_ptr<DataTask> task;
        {
            std::lock_guard l(mutex_);
            state_.cancelled = true;
            task = state_.task;
        }
        if (task) task->cancel();
    }

    // Compares the bytes written since the window start with minStallBytes_: with a threshold of
    // 64000 and 10000 bytes in the window, the transfer is marked stalled and cancelled, and
    // didComplete reports DownloadError::stalled.
    void checkStall() {
        std::shared_ptr<DataTask> task;
        {
            std::lock_guard l(mutex_);
            // A late timer does nothing once the transfer has finished or already stalled.
            if (state_.finished || state_.stalled || !state_.task) return;
            int64_t delta = state_.bytesWritten - state_.bytesAtWindowStart;
            state_.bytesAtWindowStart = state_.bytesWritten;
            if (delta >= minStallBytes_) return;
            state_.stalled = true;
            task = state_.task;
        }
        DownloadUtils::logger().warning("Transfer of " + path_ + " stalled; cancelling it for a retry");
        task->cancel();
    }

    ResponseDisposition didReceiveResponse(DataTask&, const HTTPURLResponse& response) override {
        if (onResponse_) onResponse_(response);
        const int status = response.statusCode;
        // A non-2xx answer opens no file, so didReceiveData writes nothing and the caller judges
        // the status.
        if (status < 200 || status > 299) return ResponseDisposition::allow;  // judged by the caller; body dropped

        int64_t start = 0;
        // A partial file of 1000 bytes accepts "bytes 1000-4999/5000"; "bytes 0-4999/5000" records
        // 0 as the mismatch, and an unreadable header records -1.
        if (status == 206) {
            // Appending is only sound when the answer continues exactly where the partial file ends.
            auto first = contentRangeStart(response.value("Content-Range"));
            if (!first || *first != resumeOffset_) {
                std::lock_guard l(mutex_);
                state_.rangeMismatch = first.value_or(-1);
                return ResponseDisposition::cancel;
            }
            start = resumeOffset_;
        }
        // Opened without O_TRUNC; the positioning step next chooses between appending and
        // overwriting.
        int fd = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::lock_guard l(mutex_);
            state_.writeError = std::make_exception_ptr(fileError("Could not open", destination_, errno));
            return ResponseDisposition::cancel;
        }
        // A 206 appends at the file's end; any other 2xx is a full body, so the file is truncated
        // to start over.
        bool positioned = status == 206 ? ::lseek(fd, 0, SEEK_END) >= 0 : ::ftruncate(fd, 0) == 0;
        if (!positioned) {
            int err = errno;
            ::close(fd);
            std::lock_guard l(mutex_);
            state_.writeError = std::make_exception_ptr(fileError("Could not position", destination_, err));
            return ResponseDisposition::cancel;
        }
        // The total prefers the Content-Range total, then offset plus Content-Length, else -1: a
        // 206 from offset 1000 with Content-Length 4000 and no readable total gives 5000.
        int64_t expected = -1;
        if (auto total = contentRangeTotal(response.value("Content-Range")))
            expected = *total;
        else if (response.expectedContentLength >= 0)
            expected = start + response.expectedContentLength;
        std::lock_guard l(mutex_);
        state_.fd = fd;
        // Counting starts at the resume offset, so progress reports the whole file and not only
        // this transfer.
        state_.bytesWritten = start;
        state_.expectedTotal = expected;
        return ResponseDisposition::allow;
    }

    // The chunk is written fully under the lock, looping over short writes and retrying after
    // EINTR.
    void didReceiveData(DataTask& task, std::string_view chunk) override {
        std::optional<std::pair<int64_t, int64_t>> noted;
        bool failed = false;
        {
            std::lock_guard l(mutex_);
            if (state_.fd >= 0 && !state_.writeError) {
                const char* p = chunk.data();
                size_t left = chunk.size();
                while (left > 0) {
                    ssize_t w = ::write(state_.fd, p, left);
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        state_.writeError = std::make_exception_ptr(fileError("Could not write", destination_, errno));
                        break;
                    }
                    p += w;
                    left -= static_cast<size_t>(w);
                }
                if (!state_.writeError) {
                    // The count grows only when every byte went out; a failed write leaves it
                    // unchanged.
                    state_.bytesWritten += static_cast<int64_t>(chunk.size());
                    noted = std::make_pair(state_.bytesWritten, state_.expectedTotal);
                }
            }
            // A write error marks the transfer cancelled and stops the task, so the rest of the
            // body is not fetched; every later chunk repeats the cancel.
            if (!noted && state_.writeError) {
                state_.cancelled = true;
                failed = true;
            }
        }
        // Progress is reported outside the lock with the totals captured inside it.
        if (noted && onProgress_) onProgress_(noted->first, noted->second);
        if (failed) task.cancel();
    }

    // Picks one result by priority: stall, write error, range mismatch, transport error, then the
    // response; a completion with none of these is an invalid response.
    void didComplete(DataTask& task, std::exception_ptr error) override {
        std::shared_ptr<WatchdogTimer> watchdog;
        {
            std::lock_guard l(mutex_);
            // The watchdog is taken out under the lock and cancelled after the lock is released.
            watchdog = std::move(state_.watchdog);
            if (state_.finished) {
                // attach() reported the caller's cancellation already.
            } else {
                state_.finished = true;
                state_.task.reset();
                if (state_.fd >= 0) ::close(state_.fd);
                state_.fd = -1;
                auto response = task.response();
                if (state_.stalled)
                    state_.error = std::make_exception_ptr(DownloadError::stalled(path_, stallWindow_));
                else if (state_.writeError)
                    state_.error = state_.writeError;
                else if (state_.rangeMismatch)
                    state_.error = std::make_exception_ptr(DownloadError::invalidArtifact(
                        path_, "server answered a range starting at byte " + std::to_string(*state_.rangeMismatch) +
                                   " instead of " + std::to_string(resumeOffset_)));
                else if (error)
                    state_.error = error;
                else if (response)
                    state_.response = response;
                else
                    state_.error = std::make_exception_ptr(DownloadError::invalidResponse());
            }
        }
        if (watchdog) watchdog->cancel();
        cv_.notify_all();
    }

    // Every outcome that is not an error stores a response, so the dereference after a missing
    // error has a value.
    HTTPURLResponse waitForResult() {
        std::unique_lock l(mutex_);
        cv_.wait(l, [&] { return state_.finished; });
        if (state_.error) std::rethrow_exception(state_.error);
        return *state_.response;
    }

private:
    struct State {
        std::shared_ptr<DataTask> task;
        int fd = -1;
        int64_t bytesWritten = 0;
        // -1 means the total size is unknown.
        int64_t expectedTotal = -1;
        std::exception_ptr writeError;
        bool finished = false;
        std::shared_ptr<WatchdogTimer> watchdog;
        // bytesWritten at the last watchdog check; the difference is the progress within one
        // window.
        int64_t bytesAtWindowStart = 0;
        bool stalled = false;
        bool cancelled = false;
        // The first byte the server offered, or -1 when its Content-Range was missing or
        // unreadable.
        std::optional<int64_t> rangeMismatch;
        std::exception_ptr error;
        std::optional<HTTPURLResponse> response;
    };

    const fs::path destination_;
    const int64_t resumeOffset_;
    const std::string path_;
    const int64_t minStallBytes_;
    const double stallWindow_;
    const LiveBytesCallback onProgress_;
    const ResponseHook onResponse_;

    std::mutex mutex_;
    std::condition_variable cv_;
    State state_;
};

}  // namespace

// Each transfer gets a session of its own, using HFClient's configuration when none is given.
HTTPURLResponse streamDownload(const URLRequest& request, const fs::path& destination, int64_t resumeOffset,
                               const std::string& path, int64_t minStallBytes, double stallWindow,
                               const std::optional<SessionConfiguration>& configuration,
                               const LiveBytesCallback& onProgress, const ResponseHook& onResponse) {
    auto delegate = std::make_shared<StreamingDownloadDelegate>(destination, resumeOffset, path, minStallBytes,
                                                                stallWindow, onProgress, onResponse);
    auto session = URLSession::make(configuration.value_or(HFClient::sessionConfiguration()));
    std::exception_ptr error;
    std::optional<HTTPURLResponse> response;
    {
        // The registration lives only while the transfer is waited on and holds the delegate
        // weakly, so a later cancellation cannot reach it.
        platform::CancellationRegistration onCancel(
            platform::currentCancellationToken(), [weak = std::weak_ptr<StreamingDownloadDelegate>(delegate)] {
                if (auto d = weak.lock()) d->cancelFromCaller();
            });
        try {
            auto task = session->dataTask(request, delegate);
            // The task resumes only when attach found no earlier cancellation; otherwise
            // waitForResult returns at once with CancellationError.
            if (delegate->attach(task)) task->resume();
            response = delegate->waitForResult();
        } catch (...) {
            // The error is held so that the session is invalidated before the error propagates.
            error = std::current_exception();
        }
    }
    session->finishTasksAndInvalidate();
    if (error) std::rethrow_exception(error);
    return *response;
}

}  // namespace sonavex::FileDownloader
