/*
 * Progress is reported in three forms. ProgressEmitter holds one channel per session under a
 * mutex: it sends 0.0 on open, clamped fractions while active, and 1.0 or an error on close.
 * ProgressReporter builds a byte callback for one file of a sequential download, scaled by the
 * phase weight. ConcurrentProgress keeps per-file in-flight bytes and completed totals under its
 * mutex and turns each change into a non-decreasing fraction. It queues the resulting reports, and
 * deliver passes them to the handler outside the lock.
 */
#include "Sonavex/foundation/Progress.hpp"

#include <algorithm>

namespace sonavex {

// Values are sent under the lock (a channel's yield runs no code of anyone's), so they keep their order; a stream
// is finished outside it, because finishing runs the consumer's onTermination, which may call back.
ProgressStream ProgressEmitter::ensureSession() {
    std::lock_guard l(mutex_);
    // A second call returns the open stream without sending 0.0 again.
    if (stream_) return stream_;
    stream_ = std::make_shared<platform::Channel<double>>();
    isActive_ = true;
    stream_->yield(0.0);
    return stream_;
}

void ProgressEmitter::report(double progress) {
    std::lock_guard l(mutex_);
    if (!isActive_ || !stream_) return;
    double v = progress <= 0 ? 0.0 : (progress > 1 ? 1.0 : progress);
    stream_->yield(v);
}

void ProgressEmitter::finishSession() {
    ProgressStream stream;
    {
        std::lock_guard l(mutex_);
        if (!isActive_) return;
        stream = std::move(stream_);
        stream_.reset();
        isActive_ = false;
        // 1.0 is yielded while the lock is held, so it follows every earlier report.
        if (stream) stream->yield(1.0);
    }
    if (stream) stream->finish();
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    ProgressStream stream;
    {
        std::lock_guard l(mutex_);
        // No isActive_ check here: any stream still held is ended with the error.
        stream = std::move(stream_);
        stream_.reset();
        isActive_ = false;
    }
    if (stream) stream->finish(std::move(error));
}

bool ProgressEmitter::isActive() const {
    std::lock_guard l(mutex_);
    return isActive_;
}

LiveBytesCallback ProgressReporter::liveBytesCallback(int64_t baseBytes, int64_t totalBytes, int fileIndex,
                                                      int totalFiles) const {
    if (!handler) return {};
    // The handler and weight are copied, so the callback does not refer to the reporter after it
    // returns.
    auto h = handler;
    double weight = downloadPhaseWeight;
    return [h, weight, baseBytes, totalBytes, fileIndex, totalFiles](int64_t received, int64_t /*expected*/) {
        int64_t done = baseBytes + received;
        if (totalBytes < 1) return;
        // For weight 0.5, base 100, received 50 and total 300, fraction = 0.5, so 0.25 is
        // reported.
        double fraction = totalFiles < 1 ? 1.0
                                         : std::min(static_cast<double>(done) / static_cast<double>(totalBytes), 1.0);
        h(DownloadProgress(weight * fraction, DownloadPhase::downloading(fileIndex, totalFiles)));
    };
}

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, int64_t totalBytes, int totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

LiveBytesCallback ConcurrentProgress::liveBytesCallback(int fileIndex) {
    if (!reporter_.handler) return {};
    // The callback captures this, so the object must outlive every callback it hands out.
    return [this, fileIndex](int64_t received, int64_t) {
        if (totalBytes_ <= 0) return;
        {
            std::lock_guard l(mutex_);
            // received is the file's running total, so it replaces the previous value rather than
            // adding to it.
            state_.inFlightBytes[fileIndex] = received;
            queueLocked(state_.completedFiles);
        }
        deliver();
    };
}

void ConcurrentProgress::completeFile(int fileIndex, int64_t bytes) {
    {
        std::lock_guard l(mutex_);
        // The finished file's in-flight bytes are dropped, so they are not counted again alongside
        // completedBytes.
        state_.inFlightBytes.erase(fileIndex);
        state_.completedBytes += std::max<int64_t>(0, bytes);
        state_.completedFiles += 1;
        queueLocked(state_.completedFiles);
    }
    deliver();
}

void ConcurrentProgress::queueLocked(int c) {
    int64_t done = state_.completedBytes;
    for (const auto& [_, b] : state_.inFlightBytes) done += b;
    double fraction;
    if (totalFiles_ < 1) {
        fraction = 1.0;
    } else if (totalBytes_ < 1) {
        // Without a byte total, progress falls back to the file count: 2 of 4 files done gives
        // 0.5.
        fraction = std::min(static_cast<double>(c) / static_cast<double>(totalFiles_), 1.0);
    } else {
        fraction = std::min(static_cast<double>(done) / static_cast<double>(totalBytes_), 1.0);
    }
    // Keeping the maximum means the value never goes down, even when a file completes with fewer
    // bytes than its last in-flight count.
    double value = std::max(state_.maxFraction, reporter_.downloadPhaseWeight * fraction);
    state_.maxFraction = value;
    if (reporter_.handler) pending_.push_back(DownloadProgress(value, DownloadPhase::downloading(c, totalFiles_)));
}

void ConcurrentProgress::deliver() {
    // One thread at a time drains the queue, in the order the counters changed, without holding the lock while the
    // handler runs. A report queued meanwhile (by another file, or by the handler itself) is delivered by the
    // thread that is draining.
    std::unique_lock l(mutex_);
    if (delivering_) return;
    delivering_ = true;
    while (!pending_.empty()) {
        DownloadProgress next = std::move(pending_.front());
        pending_.pop_front();
        l.unlock();
        try {
            reporter_.handler(next);
        } catch (...) {
            // After a handler throws, delivering_ is reset so a later caller can drain the reports
            // still queued.
            l.lock();
            delivering_ = false;
            throw;
        }
        l.lock();
    }
    delivering_ = false;
}

}  // namespace sonavex
