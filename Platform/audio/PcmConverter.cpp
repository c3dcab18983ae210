/*
 * Converts a pulled stream of PCM buffers between formats: each convert call fills an output
 * buffer by pulling input through a caller-supplied block, mixing it to the output channel count
 * as interleaved float, resampling with libsoxr when the rates differ, and packing the result into
 * the output sample type and layout. Converted frames that do not fit stay in State::pending and
 * are delivered first on the next call, so one stream spans many calls; reset drops that carried
 * state. The resampler is created on the first call that needs one, so quality and algorithm must
 * be set before then.
 */
#include "Platform/audio/PcmConverter.hpp"

#include "Platform/system/Error.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace platform::audio {

namespace {

const char* const kErrorDomain = "platform.audio.PcmConverter";

std::exception_ptr makeError(const std::string& text, long code) {
    return std::make_exception_ptr(platform::Error(text, kErrorDomain, code));
}

// Writes `frames` interleaved float frames of `channels` channels into `out` starting at frame `offset`.
void packFrames(const float* source, std::uint32_t frames, std::uint32_t channels, AudioPcmBuffer& out,
                std::uint32_t offset) {
    const AudioFormat& format = out.format();
    const bool interleaved = format.isInterleaved();
    for (std::uint32_t c = 0; c < channels; ++c) {
        std::byte* base = interleaved ? out.bufferData(0) : out.bufferData(c);
        const std::size_t step = interleaved ? channels : 1;
        // offset counts frames, so it is scaled by step: writing from frame 3 into interleaved
        // stereo starts at element 6 plus the channel.
        const std::size_t first = (interleaved ? c : 0) + static_cast<std::size_t>(offset) * step;
        switch (format.commonFormat()) {
            case CommonFormat::pcmFloat32: {
                auto* p = reinterpret_cast<float*>(base) + first;
                for (std::uint32_t i = 0; i < frames; ++i) p[i * step] = source[i * channels + c];
                break;
            }
            case CommonFormat::pcmFloat64: {
                auto* p = reinterpret_cast<double*>(base) + first;
                for (std::uint32_t i = 0; i < frames; ++i) p[i * step] = source[i * channels + c];
                break;
            }
            case CommonFormat::pcmInt16: {
                auto* p = reinterpret_cast<std::int16_t*>(base) + first;
                for (std::uint32_t i = 0; i < frames; ++i) {
                    // Scaled by 32768, rounded, then clamped: 0.5 gives 16384, 1.0 gives 32768
                    // which clamps to 32767, and NaN is written as 0.
                    const float v = std::nearbyint(source[i * channels + c] * 32768.0f);
                    p[i * step] = static_cast<std::int16_t>(std::isnan(v) ? 0.0f : std::clamp(v, -32768.0f, 32767.0f));
                }
                break;
            }
            case CommonFormat::pcmInt32: {
                auto* p = reinterpret_cast<std::int32_t*>(base) + first;
                for (std::uint32_t i = 0; i < frames; ++i) {
                    // Done in double, which holds every int32 exactly, so only out-of-range values
                    // are altered by the clamp.
                    const double v = std::nearbyint(static_cast<double>(source[i * channels + c]) * 2147483648.0);
                    p[i * step] = static_cast<std::int32_t>(std::isnan(v) ? 0.0 : std::clamp(v, -2147483648.0, 2147483647.0));
                }
                break;
            }
            case CommonFormat::otherFormat: break;
        }
    }
}

}  // namespace

struct PcmConverter::State {
    soxr_t resampler = nullptr;
    std::vector<float> pending;  // converted interleaved frames not yet delivered
    // Marks the delivered prefix of pending; the vector is cleared only once all of it is
    // delivered, so no shift happens per call.
    std::size_t pendingOffset = 0;  // in floats
    std::vector<float> planar;      // one input channel as float
    std::vector<float> mixed;       // mixed interleaved input
    std::vector<float> resampled;   // resampler output scratch
    // inputEnded means the block reported endOfStream; finished means the resampler tail is
    // drained too, so only pending frames remain.
    bool inputEnded = false;
    bool finished = false;

    ~State() {
        if (resampler) soxr_delete(resampler);
    }
    // pending always holds whole frames of the output channel count, as every insert and every
    // advance is a multiple of it.
    std::size_t pendingFrames(std::uint32_t channels) const { return (pending.size() - pendingOffset) / channels; }
};

// Only otherFormat is refused here; any channel counts and rates can be paired.
std::unique_ptr<PcmConverter> PcmConverter::make(const AudioFormat& inputFormat, const AudioFormat& outputFormat) {
    if (inputFormat.commonFormat() == CommonFormat::otherFormat ||
        outputFormat.commonFormat() == CommonFormat::otherFormat)
        return nullptr;
    return std::unique_ptr<PcmConverter>(new PcmConverter(inputFormat, outputFormat));
}

PcmConverter::PcmConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat)
    : inputFormat_(inputFormat), outputFormat_(outputFormat), state_(std::make_unique<State>()) {}

PcmConverter::~PcmConverter() = default;

void PcmConverter::setSampleRateConverterQuality(int quality) noexcept {
    // Out-of-range values are clamped, not refused; quality is read only when the resampler is
    // created.
    quality_ = std::clamp(quality, SampleRateConverterQuality::min, SampleRateConverterQuality::max);
}

void PcmConverter::reset() {
    // soxr_clear keeps the resampler and its settings but drops its buffered history, so the next
    // input starts a fresh stream.
    if (state_->resampler) soxr_clear(state_->resampler);
    state_->pending.clear();
    state_->pendingOffset = 0;
    state_->inputEnded = false;
    state_->finished = false;
}

ConverterOutputStatus PcmConverter::convert(AudioPcmBuffer& output, std::exception_ptr& error,
                                            const ConverterInputBlock& input) {
    error = nullptr;
    if (!(output.format() == outputFormat_)) {
        error = makeError("The output buffer's format (" + output.format().description() +
                              ") does not match the converter's output format (" + outputFormat_.description() + ").",
                          -50);
        return ConverterOutputStatus::error;
    }
    State& s = *state_;
    const std::uint32_t inChannels = inputFormat_.channelCount();
    const std::uint32_t outChannels = outputFormat_.channelCount();
    // Output frames per input frame, e.g. 48000 / 44100 is about 1.088.
    const double ratio = outputFormat_.sampleRate() / inputFormat_.sampleRate();
    const bool resampling = inputFormat_.sampleRate() != outputFormat_.sampleRate();
    const std::uint32_t capacity = output.frameCapacity();
    // Reset first so every return, errors included, reports exactly the frames written by this
    // call.
    output.setFrameLength(0);
    // Nothing asked for, nothing done: the stream goes on.
    if (capacity == 0) return state_->finished ? ConverterOutputStatus::endOfStream : ConverterOutputStatus::haveData;
    std::uint32_t produced = 0;
    bool ranDry = false;

    // Feeds mixed interleaved input (already at the output channel count) to the resampler and
    // appends its output to pending; returns the input frames consumed, or for a flush the frames
    // produced.
    auto appendResampled = [&](const float* in, std::size_t frames) -> std::size_t {
        // Feeds the resampler in slices: it works far faster on cache-sized blocks than on one huge block.
        // Without input (in == nullptr) one call flushes part of its tail and returns the frames made.
        constexpr std::size_t slice = 16384;
        if (in) s.pending.reserve(s.pending.size() + (static_cast<std::size_t>(std::ceil(frames * ratio)) + 256) * outChannels);
        std::size_t done = 0;
        do {
            const std::size_t take = in ? std::min(slice, frames - done) : 0;
            // Output room per slice is the scaled input plus 256 frames slack; a flush gets a full
            // slice worth: ceil(16384 x 1.088) = 17833, plus 256 = 18089 frames.
            const std::size_t room = static_cast<std::size_t>(std::ceil((in ? take : slice) * ratio)) + 256;
            s.resampled.resize(room * outChannels);
            std::size_t taken = 0, made = 0;
            const soxr_error_t failure = soxr_process(s.resampler, in ? in + done * outChannels : nullptr, take,
                                                      &taken, s.resampled.data(), room, &made);
            if (failure) throw platform::Error(std::string("Sample-rate conversion failed: ") + failure, kErrorDomain, -1);
            s.pending.insert(s.pending.end(), s.resampled.begin(), s.resampled.begin() + static_cast<std::ptrdiff_t>(made * outChannels));
            done += taken;
            if (!in) return made;
            // Neither consumed nor produced anything: stop rather than loop forever.
            if (taken == 0 && made == 0) break;
        } while (done < frames);
        return done;
    };

    try {
        if (resampling && !s.resampler) {
            unsigned long recipe = SOXR_HQ;
            // Maximum quality with the mastering algorithm selects the very-high recipe; otherwise
            // descending quality thresholds select the high, medium, low or quick recipe.
            if (quality_ >= SampleRateConverterQuality::max && algorithm_ == SampleRateConverterAlgorithm::mastering)
                recipe = SOXR_VHQ;
            else if (quality_ >= SampleRateConverterQuality::high)
                recipe = SOXR_HQ;
            else if (quality_ >= SampleRateConverterQuality::medium)
                recipe = SOXR_MQ;
            else if (quality_ >= SampleRateConverterQuality::low)
                recipe = SOXR_LQ;
            else
                recipe = SOXR_QQ;
            if (algorithm_ == SampleRateConverterAlgorithm::minimumPhase) recipe |= SOXR_MINIMUM_PHASE;
            // Interleaved 32-bit float both ways, the layout of mixed and pending, on one thread.
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
            const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
            soxr_error_t failure = nullptr;
            // Created with the output channel count because channels are mixed before resampling.
            s.resampler = soxr_create(inputFormat_.sampleRate(), outputFormat_.sampleRate(), outChannels, &failure,
                                      &io, &q, &rt);
            if (!s.resampler || failure)
                throw platform::Error(std::string("Could not set up sample-rate conversion: ") +
                                          (failure ? failure : "unknown error"),
                                      kErrorDomain, -1);
        }

        // Pending frames are delivered before any input is pulled, so the block is called only
        // when nothing converted is waiting and output room remains.
        while (produced < capacity) {
            const std::size_t available = s.pendingFrames(outChannels);
            if (available > 0) {
                const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(available, capacity - produced));
                packFrames(s.pending.data() + s.pendingOffset, n, outChannels, output, produced);
                s.pendingOffset += static_cast<std::size_t>(n) * outChannels;
                produced += n;
                if (s.pendingOffset == s.pending.size()) {
                    s.pending.clear();
                    s.pendingOffset = 0;
                }
                continue;
            }
            if (s.finished) break;
            if (s.inputEnded) {
                // After end of input each pass flushes part of the resampler tail into pending;
                // the stream finishes once a flush yields nothing, or at once without resampling.
                if (!resampling || appendResampled(nullptr, 0) == 0) s.finished = true;
                continue;
            }
            // Asks for about enough input to fill the remaining room: 1024 frames at 44100 to
            // 48000 Hz request ceil(1024 / 1.088) = 941; any frame length returned is used.
            const double wanted = std::ceil((capacity - produced) / ratio);
            ConverterInputStatus status = ConverterInputStatus::haveData;
            const std::shared_ptr<const AudioPcmBuffer> buffer =
                input(static_cast<std::uint32_t>(std::min(wanted, 4294967295.0)), status);
            // Ends this call with what was produced; inputEnded stays false, so the next call asks
            // again.
            if (status == ConverterInputStatus::noDataNow) {
                ranDry = true;
                break;
            }
            if (status == ConverterInputStatus::endOfStream) {
                s.inputEnded = true;
                continue;
            }
            // These throws are caught below and become the error status, with frames already
            // delivered kept in output.
            if (!buffer) throw platform::Error("The converter's input block reported data but supplied no buffer.", kErrorDomain, -50);
            if (!(buffer->format() == inputFormat_))
                throw platform::Error("The input buffer's format (" + buffer->format().description() +
                                          ") does not match the converter's input format (" +
                                          inputFormat_.description() + ").",
                                      kErrorDomain, -50);
            const std::uint32_t frames = buffer->frameLength();
            if (frames == 0) {
                // Data promised but none given: treat as a dry input rather than spin.
                ranDry = true;
                break;
            }
            // Mix the input to the output channel count, as interleaved float (mono float input is used as is).
            const float* mixed = nullptr;
            if (inChannels == 1 && outChannels == 1 && buffer->floatChannelData()) {
                mixed = buffer->floatChannelData()[0];
            } else {
                s.mixed.assign(static_cast<std::size_t>(frames) * outChannels, 0.0f);
                s.planar.resize(frames);
                // Downmixing to mono averages every input channel: stereo samples 0.5 and -0.1
                // become 0.2.
                if (outChannels == 1) {
                    if (inChannels == 1) {
                        buffer->copyChannelAsFloat(0, s.mixed.data());
                    } else {
                        for (std::uint32_t c = 0; c < inChannels; ++c) {
                            buffer->copyChannelAsFloat(c, s.planar.data());
                            for (std::uint32_t i = 0; i < frames; ++i) s.mixed[i] += s.planar[i];
                        }
                        const float scale = 1.0f / static_cast<float>(inChannels);
                        for (std::uint32_t i = 0; i < frames; ++i) s.mixed[i] *= scale;
                    }
                } else {
                    // Output channel c takes input channel c, or the only input channel for mono
                    // input; output channels past the input count stay at the zero mixed was
                    // filled with, and extra input channels are dropped.
                    for (std::uint32_t c = 0; c < outChannels; ++c) {
                        const std::uint32_t from = inChannels == 1 ? 0 : c;
                        if (from >= inChannels) continue;
                        buffer->copyChannelAsFloat(from, s.planar.data());
                        for (std::uint32_t i = 0; i < frames; ++i)
                            s.mixed[static_cast<std::size_t>(i) * outChannels + c] = s.planar[i];
                    }
                }
                mixed = s.mixed.data();
            }
            if (resampling) {
                appendResampled(mixed, frames);
            } else {
                // Equal rates need no resampler, so mixed frames go straight to pending.
                s.pending.insert(s.pending.end(), mixed, mixed + static_cast<std::size_t>(frames) * outChannels);
            }
        }
    } catch (...) {
        // Frames already packed stay counted in output; pending keeps whatever was converted but
        // not delivered.
        error = std::current_exception();
        output.setFrameLength(produced);
        return ConverterOutputStatus::error;
    }
    output.setFrameLength(produced);
    // With frames, inputRanDry if the block had nothing now, else haveData; with none, inputRanDry
    // or endOfStream, since the loop stops empty otherwise only when the stream has finished.
    if (produced > 0) return ranDry ? ConverterOutputStatus::inputRanDry : ConverterOutputStatus::haveData;
    return ranDry ? ConverterOutputStatus::inputRanDry : ConverterOutputStatus::endOfStream;
}

}  // namespace platform::audio
