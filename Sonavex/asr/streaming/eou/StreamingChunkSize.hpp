#pragma once
// The end-of-utterance recognizer's three chunk sizes and their geometry.
#include <cstdint>
#include <string>

namespace sonavex {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

namespace StreamingChunkSizes {

constexpr int64_t chunkSamples(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return 2560;
        case StreamingChunkSize::ms320: return 10080;
        case StreamingChunkSize::ms1280: return 20480;
    }
    return 2560;
}
// Mel frames of one chunk (what the front end makes of chunkSamples).
constexpr int64_t melFrames(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return 17;
        case StreamingChunkSize::ms320: return 64;
        case StreamingChunkSize::ms1280: return 129;
    }
    return 17;
}
// The length shown in the engine's name: 630 for ms320, which matches its 10080 samples.
constexpr int64_t durationMs(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return 160;
        case StreamingChunkSize::ms320: return 630;
        case StreamingChunkSize::ms1280: return 1280;
    }
    return 160;
}
constexpr int64_t validOutputLen(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return 2;
        case StreamingChunkSize::ms320: return 4;
        case StreamingChunkSize::ms1280: return 16;
    }
    return 2;
}
constexpr int64_t preCacheSize(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return 16;
        case StreamingChunkSize::ms320: return 9;
        case StreamingChunkSize::ms1280: return 16;
    }
    return 16;
}
// Samples the stream advances after each chunk: ms160 and ms320 chunks overlap their predecessors.
constexpr int64_t shiftSamples(StreamingChunkSize size) {
    switch (size) {
        case StreamingChunkSize::ms160: return 1280;
        case StreamingChunkSize::ms320: return 5120;
        case StreamingChunkSize::ms1280: return 20480;
    }
    return 1280;
}
// "160ms", "320ms", "1280ms".
std::string modelSubdirectory(StreamingChunkSize size);
// One decoded encoder frame in ms: shift × 1000 / (validOutputLen × 16000) in single precision, rounded half away
// from zero (40, 80, 80).
int64_t frameDurationMs(StreamingChunkSize size);

}  // namespace StreamingChunkSizes

}  // namespace sonavex
