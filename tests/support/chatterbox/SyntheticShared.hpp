#pragma once
// Helpers shared by the synthetic Chatterbox, Chatterbox Nano and NeuTTS folders, whose sources compile in one batch.
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/dsp/Half.hpp"

namespace sonavex::testsupport {

// The scripted kernels read and write their half-precision arrays as raw 16-bit patterns.
inline float half(uint16_t bits) { return platform::dsp::halfToFloat(bits); }
inline uint16_t toHalf(float v) { return platform::dsp::floatToHalf(v); }

// A model file's bundle name, as MLBundleWriter::writeCompiled takes it: "prefill.mlmodelc" -> "prefill".
inline std::string bundleName(std::string_view file) {
    std::string name(file);
    return name.substr(0, name.size() - std::string_view(".mlmodelc").size());
}

}  // namespace sonavex::testsupport
