/*
 * Generates test signals, measures the power of one frequency in them, writes them to audio files
 * through the platform audio layer, and moves raw 32-bit floats to and from disk for external
 * programs run through a shell. The functions share no state. tone and goertzel pair up so that a
 * whole sine of amplitude a scores near a²/4. The shell helpers report the status pclose returns,
 * or -1 when the pipe cannot be opened.
 */
#pragma once
// Small helpers of the audio tests: generated signals, tone detection, files and external peers.
#include "Platform/audio/AudioFile.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace audiotest {

inline std::vector<float> tone(double frequency, double rate, std::size_t frames, float amplitude = 0.5f,
                               double phase = 0.0) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / rate + phase));
    return out;
}

// Power of `frequency` in the signal (Goertzel), normalised so a full-length sine of amplitude a gives about a²/4.
inline double goertzel(const std::vector<float>& x, double frequency, double rate) {
    const double w = 2.0 * M_PI * frequency / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        // Goertzel recurrence s[n] = x[n] + 2cos(w)·s[n−1] − s[n−2]; after the loop, s1 and s2
        // hold the last two states.
        const double s = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Squared magnitude of the DFT bin at w. At frequency 0 the coefficient is 2, so this is (s1 −
    // s2)², the square of the sum of the samples.
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    const double n = static_cast<double>(x.size());
    // Dividing by n² turns the on-bin sine's (a·n/2)² into a²/4, and turns the 0 Hz case into the
    // squared mean.
    return power / (n * n);
}

// Writes planar float channels to a file of `type`, stored as `stored` (for WAV).
inline void writeFile(const std::filesystem::path& path, platform::audio::AudioFileType type,
                      const std::vector<std::vector<float>>& channels, double rate,
                      platform::audio::CommonFormat stored = platform::audio::CommonFormat::pcmInt16) {
    using namespace platform::audio;
    const auto channelCount = static_cast<std::uint32_t>(channels.size());
    const auto fileFormat = *AudioFormat::make(stored, rate, channelCount, true);
    auto file = AudioFile::createForWriting(path, type, fileFormat);
    // The frame count comes from the first channel, so no other channel may be longer or its copy
    // overruns the buffer.
    const auto frames = static_cast<std::uint32_t>(channels.empty() ? 0 : channels[0].size());
    auto buffer = AudioPcmBuffer::make(file->processingFormat(), frames);
    for (std::uint32_t c = 0; c < channelCount; ++c)
        std::copy(channels[c].begin(), channels[c].end(), buffer->floatChannelData()[c]);
    // Marks how many frames are valid, so write stores exactly that many.
    buffer->setFrameLength(frames);
    file->write(*buffer);
    file->close();
}

struct CommandResult {
    // Stays −1 when popen fails.
    int status = -1;
    std::string output;
};

inline CommandResult run(const std::string& command) {
    CommandResult result;
    // Appending 2>&1 captures stderr in the same output as stdout.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
    // pclose returns the wait status, so 0 means the command exited with 0.
    result.status = pclose(pipe);
    return result;
}

// `command -v` exits 0 only when the shell can find the name.
inline bool haveProgram(const std::string& name) { return run("command -v " + name).status == 0; }

inline std::vector<float> readRawFloats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Bytes past the last whole 4-byte float are dropped; values are taken in host byte order.
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

inline void writeRawFloats(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::ofstream out(path, std::ios::binary);
    // Headerless dump of the floats in host byte order, 4 bytes each, which readRawFloats reads
    // back.
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
}

}  // namespace audiotest
