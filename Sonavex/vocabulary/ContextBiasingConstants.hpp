#pragma once
// The shared numbers of vocabulary boosting: vocabulary defaults, the spotter's threshold, the size tiers of the
// rescorer and a few tuning values a developer can override from the environment. Only static members.
#include <cstdint>
#include <optional>
#include <string>

namespace sonavex {

struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    static constexpr int64_t wildcardTokenId = -1;
    static constexpr int64_t defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;
    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.8f;
    static constexpr float stopwordSpanSimilarity = 0.85f;
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.1;
    static constexpr int64_t largeVocabThreshold = 10;
    static constexpr int64_t extraLargeVocabThreshold = 100;
    static constexpr int64_t baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr int64_t defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr int64_t shortWordMaxLength = 4;
    static constexpr bool useBkTree = false;
    static constexpr int64_t bkTreeMaxDistance = 3;

    struct VocabSizeConfig {
        float minSimilarity = 0;
        float cbw = 0;
        bool operator==(const VocabSizeConfig&) const = default;
    };
    // Similarity threshold and boost weight by vocabulary size; a boundary belongs to the lower tier.
    static VocabSizeConfig rescorerConfig(int64_t vocabSize);

    // Read from the environment at every call (SONAVEX_CBW_TAPER_PIVOT, SONAVEX_CBW_TAPER_EXP,
    // SONAVEX_SPOTTER_MIN_SIM, SONAVEX_SPOTTER_MIN_SIM_MULTI, SONAVEX_SPOTTER_RESCUE); a value that does not parse
    // strictly keeps the default.
    static int64_t defaultShortTermCbwTaperPivot();
    static float defaultShortTermCbwTaperExponent();
    static float defaultSpotterRescueMinSimilarity();
    static float defaultSpotterRescueMultiWordMinSimilarity();
    static bool defaultSpotterRescueEnabled();

    // The strict readers behind them. Integer: optional sign and decimal digits only, within 64 bits. Float: one
    // number as strtof reads it in the C locale, nothing after it, no leading blank or NUL. Boolean: lower-cased,
    // not trimmed; 1/true/yes/on and 0/false/no/off.
    static std::optional<int64_t> envInt(const std::string& name);
    static std::optional<float> envFloat(const std::string& name);
    static std::optional<bool> envBool(const std::string& name);
    static std::optional<int64_t> parseInt(const std::string& value);
    static std::optional<float> parseFloat(const std::string& value);
    static std::optional<bool> parseBool(const std::string& value);
};

}  // namespace sonavex
