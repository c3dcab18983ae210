#pragma once
// Progress of long operations: a transcription's fractions as a stream (ProgressEmitter), one file of a sequential
// download scaled into the whole (ProgressReporter), and several files downloading at once merged into one fraction
// that never goes down (ConcurrentProgress).
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/system/Channel.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"

namespace sonavex {

using ProgressStream = std::shared_ptr<platform::Channel<double>>;

class ProgressEmitter {
public:
    ProgressEmitter() = default;
    // The open session's stream; starts a session (sending 0.0) when none is open.
    ProgressStream ensureSession();
    // Sends the fraction clamped to [0, 1] while a session is active; otherwise nothing.
    void report(double progress);
    // Sends 1.0 and ends the stream normally; nothing when no session is active.
    void finishSession();
    // Ends the stream with the error (active or not) and drops the session.
    void failSession(std::exception_ptr error);
    bool isActive() const;

private:
    mutable std::mutex mutex_;
    ProgressStream stream_;  // the reader and writer ends are one shared channel here
    bool isActive_ = false;
};

// Bytes received so far in the current file, and the transfer's expected length or -1.
using LiveBytesCallback = std::function<void(int64_t bytesReceived, int64_t expectedLength)>;

struct ProgressReporter {
    DownloadProgressHandler handler;
    double downloadPhaseWeight = 1.0;

    // Absent (empty) when there is no handler.
    LiveBytesCallback liveBytesCallback(int64_t baseBytes, int64_t totalBytes, int fileIndex, int totalFiles) const;
};

// Reports reach the handler one at a time and in the order of the counter changes, never under the object's lock:
// the handler may call back into the object (its report is delivered after the current one returns). A report is
// delivered by whichever reporting thread is draining the queue at the time.
class ConcurrentProgress {
public:
    ConcurrentProgress(ProgressReporter reporter, int64_t totalBytes, int totalFiles);
    LiveBytesCallback liveBytesCallback(int fileIndex);
    void completeFile(int fileIndex, int64_t bytes);

private:
    struct Counters {
        std::map<int, int64_t> inFlightBytes;
        int64_t completedBytes = 0;
        int completedFiles = 0;
        double maxFraction = 0;
    };
    void queueLocked(int completedCount);
    void deliver();

    std::mutex mutex_;
    Counters state_;
    std::deque<DownloadProgress> pending_;
    bool delivering_ = false;
    ProgressReporter reporter_;
    int64_t totalBytes_;
    int totalFiles_;
};

}  // namespace sonavex
