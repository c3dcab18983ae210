#pragma once
// Random access to a long mono signal, read in windows. Copying never fails for the sources here, but callers treat
// copySamples as throwing so that a future source may report read errors.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace sonavex {

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;
    virtual int64_t sampleCount() const = 0;
    // Copies min(count, sampleCount - offset) samples starting at `offset` (negative counts as 0) to the start of
    // `into`; writes nothing when count <= 0 or offset >= sampleCount. The rest of `into` is left as it was.
    virtual void copySamples(float* into, int64_t offset, int64_t count) const = 0;
};

// The shared range rule: the number of samples to copy and the clamped offset.
inline int64_t audioSampleCopyCount(int64_t sampleCount, int64_t& offset, int64_t count) {
    if (count <= 0 || sampleCount <= 0) return 0;
    if (offset < 0) offset = 0;
    if (offset >= sampleCount) return 0;
    return std::min(count, sampleCount - offset);
}

class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples)
        : samples_(std::make_shared<const std::vector<float>>(std::move(samples))) {}
    int64_t sampleCount() const override { return static_cast<int64_t>(samples_->size()); }
    void copySamples(float* into, int64_t offset, int64_t count) const override {
        int64_t n = audioSampleCopyCount(sampleCount(), offset, count);
        if (n > 0) std::memmove(into, samples_->data() + offset, static_cast<size_t>(n) * sizeof(float));
    }
    const std::vector<float>& samples() const { return *samples_; }

private:
    std::shared_ptr<const std::vector<float>> samples_;  // copies share the samples
};

}  // namespace sonavex
