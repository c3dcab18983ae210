#pragma once
// One NeuTTS synthesis: the speaker's reference, the prompt, the prefill, the seeding of the stateful decode model,
// top-k sampling until the end-of-speech token (never within the first 50 draws) or the context limit, and one codec
// run over at most 2000 codes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ml/MultiArray.hpp"
#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/foundation/SplitMix64.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsModels.hpp"

namespace sonavex {

class NeuTtsSynthesizer {
public:
    class SynthesisError : public Error {
    public:
        enum class Kind { missingOutput, noSpeechGenerated };
        // "Model output '" + detail + "' missing or has unexpected type".
        static SynthesisError missingOutput(std::string detail);
        // "The language model produced no speech tokens".
        static SynthesisError noSpeechGenerated();
        Kind kind() const { return kind_; }
        const std::string& detail() const { return detail_; }

    private:
        SynthesisError(Kind kind, std::string description, std::string detail);
        Kind kind_;
        std::string detail_;
    };

    struct Result {
        std::vector<float> samples;
        std::int64_t codeCount = 0;  // before the 2000-code cap of the codec run
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        std::int64_t generatedTokenCount = 0;
        double codecSeconds = 0;
    };

    explicit NeuTtsSynthesizer(NeuTtsModels models) : models_(std::move(models)) {}

    Result synthesize(std::string_view text, std::string_view speaker, std::string_view emotion, float temperature,
                      std::int64_t topK, std::uint64_t seed) const;

    // Top-k draw over the scores, skipping `excluding`. k is clamped to [1, eligible count], so the index returned is
    // always an eligible score's.
    static std::int64_t sampleTopK(const std::vector<float>& logits, std::int64_t k, float temperature,
                                   std::optional<std::int64_t> excluding, SplitMix64& rng);
    // float16/float32 elements through their strides; another type is missingOutput("unexpected dataType <code>").
    static std::vector<float> floatBuffer(const platform::MLMultiArray& array);

private:
    NeuTtsModels models_;
};

}  // namespace sonavex
