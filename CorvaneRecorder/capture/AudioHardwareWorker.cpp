#include "CorvaneRecorder/capture/AudioHardwareWorker.hpp"

#include <pthread.h>

#include <algorithm>

namespace corvane {

std::shared_ptr<platform::SerialExecutor> makeLabelledExecutor(const std::string& label) {
    auto executor = std::make_shared<platform::SerialExecutor>();
    // The first job names the thread that runs them all.
    executor->post([name = label.size() > 15 ? label.substr(label.size() - 15) : label] {
        pthread_setname_np(pthread_self(), name.c_str());
    });
    return executor;
}

AudioHardwareWorker::AudioHardwareWorker(std::string label, std::shared_ptr<platform::TimerQueue> timeouts)
    : label_(std::move(label)), timeouts_(std::move(timeouts)), queue_(makeLabelledExecutor(label_)) {}

AudioHardwareWorker::~AudioHardwareWorker() { queue_->drain(); }

AudioHardwareWorker& AudioHardwareWorker::microphone() {
    // Never destroyed: an operation may still hang in it when the process ends.
    static AudioHardwareWorker* const worker = new AudioHardwareWorker("corvane.microphone-hardware");
    return *worker;
}

bool AudioHardwareWorker::submitErased(double timeout, std::function<void()> onTimeout,
                                       std::function<void(const std::function<void()>&)> body) {
    {
        std::lock_guard guard(lock_);
        if (busy_) return false;
        busy_ = true;
    }
    // An infinite time-out is a very long one, as the queue would never fire it.
    std::shared_ptr<platform::TimerQueue::Timer> deadline =
        timeouts_->schedule(std::clamp(timeout, 0.0, 1e9), std::move(onTimeout));
    queue_->post([this, deadline, body = std::move(body)] {
        body([this, &deadline] {
            deadline->cancel();
            std::lock_guard guard(lock_);
            busy_ = false;
        });
    });
    return true;
}

void AudioHardwareWorker::cleanup(std::function<void()> work) { queue_->post(std::move(work)); }

bool AudioHardwareWorker::busy() const {
    std::lock_guard guard(lock_);
    return busy_;
}

}  // namespace corvane
