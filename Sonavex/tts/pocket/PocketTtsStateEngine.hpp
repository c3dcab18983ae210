#pragma once
// The `aneState` engine: one multifunction model ("prefill", "generate") whose key/value cache lives in a platform
// state object of float16 buffers k_cache{i}/v_cache{i} (512 x 1024 elements each). The engine prefills conditioning,
// generates one latent per call, and saves and restores the whole cache as float16 snapshots. Thread-safe: one
// operation at a time.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/tts/pocket/PocketTtsConstantsLoader.hpp"
#include "Sonavex/tts/pocket/PocketTtsModelStore.hpp"

namespace sonavex {

class PocketTtsStateEngine {
public:
    static constexpr int64_t bufferElements = 512 * 1024;

    struct Fp16Snapshot {
        std::vector<std::vector<uint16_t>> kBuffers;  // one per layer, half-float bit patterns
        std::vector<std::vector<uint16_t>> vBuffers;
        float position = 0;
    };

    class StateError : public Error {
    public:
        enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };
        static StateError stateBufferMismatch(std::string name, int64_t expected, int64_t actual);
        static StateError unsupportedStateLayout(std::string name);
        static StateError missingOutput(std::string feature);
        Kind kind() const { return kind_; }
        const std::string& name() const { return name_; }

    private:
        StateError(Kind kind, std::string name, std::string description);
        Kind kind_;
        std::string name_;
    };

    struct Frame {
        std::vector<float> latent;  // 32 values
        float eosLogit = 0;
    };

    // The state is made from the generate function.
    PocketTtsStateEngine(PocketTtsStateModels models, int64_t layers);
    // Over a state made elsewhere (tests use buffers with padded strides).
    PocketTtsStateEngine(PocketTtsStateModels models, int64_t layers, std::shared_ptr<platform::MLState> state);

    float position() const;
    void reset(const Fp16Snapshot& snapshot);
    void resetToZero();
    Fp16Snapshot captureSnapshot();
    void prefill(const std::vector<float>& flatConditioning, int64_t tokenCount);
    Frame generateFrame(const std::vector<float>& sequence, const std::vector<float>& noise);

    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int64_t layers);
    static bool isContiguous(const std::vector<int64_t>& shape, const std::vector<int64_t>& strides);

private:
    int64_t currentPosition() const;
    void writeStateBuffer(const std::vector<uint16_t>& data, const std::string& name);
    std::vector<uint16_t> readStateBuffer(const std::string& name);

    mutable std::mutex mutex_;
    PocketTtsStateModels models_;
    std::shared_ptr<platform::MLState> state_;
    int64_t layers_;
    float position_ = 0;
};

}  // namespace sonavex
