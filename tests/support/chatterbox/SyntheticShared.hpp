#pragma once
// Helpers shared by the synthetic Chatterbox, Chatterbox Nano and NeuTTS folders, whose sources compile in one batch.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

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

// A synthetic model's script (what its kernels answer) and record (what they were asked), shared by the kernels,
// which run on the inference threads, and the test that sets the one and reads the other.
template <class Script, class Record>
class ScriptedState {
public:
    explicit ScriptedState(Script initial = {}) : script_(std::move(initial)) {}

    Script script() {
        std::lock_guard lock(mutex_);
        return script_;
    }
    template <class F>
    void update(F&& f) {
        std::lock_guard lock(mutex_);
        f(record_);
    }
    // A new script starts a new record.
    void reset(Script script) {
        std::lock_guard lock(mutex_);
        script_ = std::move(script);
        record_ = {};
    }
    Record record() {
        std::lock_guard lock(mutex_);
        return record_;
    }

private:
    std::mutex mutex_;
    Script script_;
    Record record_;
};

}  // namespace sonavex::testsupport
