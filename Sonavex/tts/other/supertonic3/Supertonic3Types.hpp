#pragma once
// Value types of the Supertonic-3 engine: the model configuration ("tts.json"), the ten published voices, the voice
// style file and its loaded form, and the vector-estimator variant with its quantization.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Sonavex/foundation/RawValueCases.hpp"

namespace sonavex {

struct Supertonic3Config {
    struct AEConfig {
        int64_t sampleRate = 44100;    // "sample_rate"
        int64_t baseChunkSize = 512;   // "base_chunk_size"
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        int64_t chunkCompressFactor = 6;  // "chunk_compress_factor"
        int64_t latentDim = 24;           // "latent_dim"
        bool operator==(const TTLConfig&) const = default;
    };
    AEConfig ae;
    TTLConfig ttl;

    static Supertonic3Config defaults() { return {}; }
    // All four integers are required (other keys are ignored); throws platform::json::DecodingError or the parse
    // error otherwise.
    static Supertonic3Config decode(std::string_view jsonText);
    std::string encode() const;
    bool operator==(const Supertonic3Config&) const = default;
};

class Supertonic3Voice : public RawValueCases<Supertonic3Voice> {
public:
    enum Case : std::uint8_t { f1, f2, f3, f4, f5, m1, m2, m3, m4, m5 };
    static constexpr std::array<std::pair<Case, std::string_view>, 10> rawValues{{{f1, "F1"}, {f2, "F2"}, {f3, "F3"},
                                                                                  {f4, "F4"}, {f5, "F5"}, {m1, "M1"},
                                                                                  {m2, "M2"}, {m3, "M3"}, {m4, "M4"},
                                                                                  {m5, "M5"}}};
    constexpr Supertonic3Voice(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr Supertonic3Voice defaultVoice() noexcept { return m1; }
    // Upper-cases the name first: "m3" and "M3" both give m3.
    static std::optional<Supertonic3Voice> fromName(std::string_view name);
    // "voice_styles/" + raw value + ".json", inside the repository and its local folder.
    std::string fileName() const;

private:
    Case value_;
};

struct Supertonic3VoiceStyleData {
    struct Component {
        std::vector<std::vector<std::vector<float>>> data;  // "data"
        std::vector<int64_t> dims;                          // "dims"
        std::string type;                                   // "type", required, not interpreted
        bool operator==(const Component&) const = default;
    };
    Component styleTtl;  // "style_ttl"
    Component styleDp;   // "style_dp"

    // Throws platform::json::DecodingError (or the parse error) for a file that does not have this form.
    static Supertonic3VoiceStyleData decode(std::string_view jsonText);
    std::string encode() const;
    bool operator==(const Supertonic3VoiceStyleData&) const = default;
};

struct Supertonic3VoiceStyle {
    std::string name;
    std::vector<float> ttlValues;
    std::vector<int64_t> ttlDims;
    std::vector<float> dpValues;
    std::vector<int64_t> dpDims;

    // Reads a style file: voiceStyleLoadFailed (read, or "decode: …"), voiceStyleShapeMismatch for dims other than
    // [1, 50, 256] and [1, 8, 16]. The value counts are checked at synthesis.
    static Supertonic3VoiceStyle load(const std::filesystem::path& url);
};

class Supertonic3Quantization : public RawValueCases<Supertonic3Quantization> {
public:
    enum Case : std::uint8_t { int8, int6, int4 };
    static constexpr std::array<std::pair<Case, std::string_view>, 3> rawValues{
        {{int8, "int8"}, {int6, "int6"}, {int4, "int4"}}};
    constexpr Supertonic3Quantization(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

private:
    Case value_;
};

class Supertonic3VectorEstimator {
public:
    enum class Kind : std::uint8_t { dynamic, aneBucketed, fp16Dynamic };

    static constexpr Supertonic3VectorEstimator dynamic(Supertonic3Quantization q) { return {Kind::dynamic, q}; }
    static constexpr Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization q) {
        return {Kind::aneBucketed, q};
    }
    static constexpr Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, Supertonic3Quantization::int8}; }
    static constexpr Supertonic3VectorEstimator defaultVariant() { return aneBucketed(Supertonic3Quantization::int4); }

    Kind kind() const { return kind_; }
    // The quantization of dynamic and aneBucketed; nothing for fp16Dynamic.
    std::optional<Supertonic3Quantization> quantization() const;
    // "dyn-" + q, "ane-" + q, or nothing for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;

    bool operator==(const Supertonic3VectorEstimator& other) const {
        return kind_ == other.kind_ && (kind_ == Kind::fp16Dynamic || quantization_ == other.quantization_);
    }

private:
    constexpr Supertonic3VectorEstimator(Kind kind, Supertonic3Quantization q) : kind_(kind), quantization_(q) {}
    Kind kind_;
    Supertonic3Quantization quantization_;
};

}  // namespace sonavex
