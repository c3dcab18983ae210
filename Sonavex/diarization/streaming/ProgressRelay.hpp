#pragma once
// Progress of a diarizer's whole-recording run, delivered without the diarizer's lock. The run reports from under its
// lock; the relay hands each report, in order, to a serial executor of its own, which calls the caller's callback.
// The relay is made before the lock is taken and outlives it: its destructor (run with the lock released, also when
// the run failed) waits until every report has been delivered, so the callback may call back into the diarizer and
// never runs after the operation has returned.
#include <cstdint>
#include <memory>

#include "Platform/system/ThreadPool.hpp"
#include "Sonavex/diarization/streaming/Diarizer.hpp"

namespace sonavex {

class ProgressRelay {
public:
    explicit ProgressRelay(Diarizer::ProgressCallback callback) : callback_(std::move(callback)) {
        if (callback_) executor_ = std::make_unique<platform::SerialExecutor>();
    }
    ~ProgressRelay() {
        if (executor_) executor_->drain();
    }
    ProgressRelay(const ProgressRelay&) = delete;
    ProgressRelay& operator=(const ProgressRelay&) = delete;

    // The callback for the run (empty when the caller gave none).
    Diarizer::ProgressCallback callback() const {
        if (!executor_) return {};
        return [executor = executor_.get(), callback = callback_](int64_t done, int64_t total, int64_t chunks) {
            executor->post([callback, done, total, chunks] { callback(done, total, chunks); });
        };
    }

private:
    Diarizer::ProgressCallback callback_;
    std::unique_ptr<platform::SerialExecutor> executor_;
};

}  // namespace sonavex
