#pragma once
// Converts PCM audio between formats: sample type, interleaving, channel count (mixing) and sample rate (libsoxr).
//
// The converter pulls its input through a caller-supplied input block and fills one output buffer per `convert`
// call:
// - The input block is called whenever the converter needs more input; it sets the input status and returns a
//   buffer in the converter's input format (`haveData`), or reports that nothing is available now (`noDataNow`) or
//   ever again (`endOfStream`), returning nullptr.
// - `convert` writes from frame 0 of the output buffer (in the output format) up to its capacity and returns
//   `haveData` when it produced frames, `inputRanDry` when the input block reported `noDataNow` (the output holds
//   what could be converted so far), `endOfStream` once the end of input was reached and every frame, including the
//   resampler's tail, has been delivered, and `error` with the error set.
// After `endOfStream`, `reset()` makes the converter ready for a new stream.
//
// Channel mixing: to one output channel, the channels are averaged (sum in channel order, times 1/n); from one
// input channel, it is copied to every output channel; otherwise channel i goes to channel i and missing channels
// are silent.
#include "Platform/audio/AudioFormat.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace platform::audio {

enum class ConverterInputStatus { haveData, noDataNow, endOfStream };
enum class ConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

// Rate-conversion filter: `normal` and `mastering` are linear phase (mastering at the highest quality setting uses
// the very-high-quality filter), `minimumPhase` trades phase for latency.
enum class SampleRateConverterAlgorithm { normal, mastering, minimumPhase };

// Quality levels, 0 … 127, as the platform spells them.
struct SampleRateConverterQuality {
    static constexpr int min = 0;
    static constexpr int low = 0x20;
    static constexpr int medium = 0x40;
    static constexpr int high = 0x60;
    static constexpr int max = 0x7F;
};

using ConverterInputBlock =
    std::function<std::shared_ptr<const AudioPcmBuffer>(std::uint32_t packetsWanted, ConverterInputStatus& status)>;

class PcmConverter {
public:
    // nullptr when no conversion between the two formats exists.
    static std::unique_ptr<PcmConverter> make(const AudioFormat& inputFormat, const AudioFormat& outputFormat);
    ~PcmConverter();
    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    const AudioFormat& inputFormat() const noexcept { return inputFormat_; }
    const AudioFormat& outputFormat() const noexcept { return outputFormat_; }

    SampleRateConverterAlgorithm sampleRateConverterAlgorithm() const noexcept { return algorithm_; }
    void setSampleRateConverterAlgorithm(SampleRateConverterAlgorithm algorithm) noexcept { algorithm_ = algorithm; }
    int sampleRateConverterQuality() const noexcept { return quality_; }
    void setSampleRateConverterQuality(int quality) noexcept;

    // One conversion step into `output` (see above). `error` is set only with the `error` status.
    ConverterOutputStatus convert(AudioPcmBuffer& output, std::exception_ptr& error, const ConverterInputBlock& input);

    // Drops buffered audio and the end-of-stream state.
    void reset();

private:
    PcmConverter(const AudioFormat& inputFormat, const AudioFormat& outputFormat);
    struct State;
    AudioFormat inputFormat_;
    AudioFormat outputFormat_;
    SampleRateConverterAlgorithm algorithm_ = SampleRateConverterAlgorithm::normal;
    int quality_ = SampleRateConverterQuality::high;
    std::unique_ptr<State> state_;
};

}  // namespace platform::audio
