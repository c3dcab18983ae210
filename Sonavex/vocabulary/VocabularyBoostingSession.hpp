#pragma once
// The one entry point of custom-vocabulary boosting for recognizers: made once per vocabulary and CTC model set,
// then handed each transcript with its token timings and audio. A plain value, immutable after creation.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonavex/asr/ASRResult.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/vocabulary/ContextBiasingConstants.hpp"
#include "Sonavex/vocabulary/CtcKeywordSpotter.hpp"
#include "Sonavex/vocabulary/CtcModels.hpp"
#include "Sonavex/vocabulary/CustomVocabularyContext.hpp"
#include "Sonavex/vocabulary/VocabularyRescorer.hpp"

namespace sonavex {

class VocabularyBoostingSession {
public:
    // The rescorer settings of the unified recognizers: fixed rescue similarities, tuning variables read once.
    static const VocabularyRescorer::Config& itnDefaultConfig();

    // Tokenises terms without CTC ids (dropping terms that encode to nothing) and builds spotter and rescorer over
    // the model set's folder. Throws the CTC tokenizer's load errors.
    VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                              const std::optional<VocabularyRescorer::Config>& config = std::nullopt);

    // The rescored transcript with the terms heard, or nothing (empty input, a spotter failure, nothing heard and
    // nothing replaced): the caller then keeps its own transcript. Never throws.
    std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text,
                                                             const std::vector<TokenTiming>& tokenTimings,
                                                             std::span<const float> audioSamples) const;

    const CustomVocabularyContext& vocabulary() const { return vocabulary_; }
    const CtcKeywordSpotter& spotter() const { return spotter_; }
    const VocabularyRescorer& rescorer() const { return rescorer_; }
    const ContextBiasingConstants::VocabSizeConfig& vocabSizeConfig() const { return vocabSizeConfig_; }

    // Term texts of the detections in the time order of their first detection, each lower-cased text once.
    static std::vector<std::string> detectedTermTexts(const std::vector<CtcKeywordSpotter::KeywordDetection>& found);

private:
    struct Parts;
    explicit VocabularyBoostingSession(Parts parts);
    static Parts build(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                       const std::optional<VocabularyRescorer::Config>& config);

    AppLogger logger_{"VocabBoosting"};
    CustomVocabularyContext vocabulary_;
    CtcKeywordSpotter spotter_;
    VocabularyRescorer rescorer_;
    ContextBiasingConstants::VocabSizeConfig vocabSizeConfig_;
};

}  // namespace sonavex
