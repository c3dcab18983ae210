#pragma once
// Mandarin text to the phoneme string of the Mandarin voice: numbers and punctuation normalised, text segmented
// (custom lexicon, then the longest dictionary phrase, then the Jieba HMM for what is left), default readings taken,
// polyphones settled by g2pW when present, erhua merged, tone sandhi applied and every syllable spelled.
//
// A plain value; copies share the g2pW object. `phonemize` never changes the value, so a pipeline may be used from
// several threads; g2pW calls are serialised by the model object itself.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinCustomLexicon.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinG2pw.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinJiebaHmm.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinPinyinDict.hpp"
#include "Sonavex/tts/frontend/mandarin/MandarinSyllables.hpp"

namespace sonavex {

class MandarinG2P {
public:
    struct Segment {
        enum class Kind { pinyin, syllables, punctuation, literal, bopomofoOverride };
        Kind kind = Kind::literal;
        std::vector<std::string> readings;                           // pinyin
        int64_t hanziCount = 0;                                      // pinyin
        std::vector<MandarinPinyinNormalizer::Syllable> syllables;  // syllables
        std::string text;  // punctuation, literal, bopomofoOverride

        bool operator==(const Segment&) const = default;
    };

    struct PolyphoneTarget {
        int64_t segmentIdx = 0;
        int64_t charPos = 0;
        bool operator==(const PolyphoneTarget&) const = default;
    };

    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };

    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<const MandarinG2pwModel> g2pw);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    // Throws VudiriDarError::inputProcessingFailed for empty input or when nothing could be produced.
    std::string phonemize(std::string_view text) const;
    // Longer input is phonemized in pieces of at most this many bytes (ttstext::splitLongText).
    static constexpr size_t maxPieceBytes = 64 * 1024;

    static bool looksLikeHanzi(std::string_view text);

    SegmentResult segment(const std::vector<std::string>& chars) const;

    const MandarinPinyinDict& dict() const { return dict_; }
    const std::optional<MandarinJiebaHmm>& jiebaHmm() const { return jiebaHmm_; }
    const std::shared_ptr<const MandarinG2pwModel>& g2pw() const { return g2pw_; }
    const MandarinCustomLexicon& customLexicon() const { return customLexicon_; }
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

private:
    // Punctuation mapped to its ASCII form and every whitespace run as one blank, the ends included (the whole text
    // is trimmed once; a piece's end blanks tell where a blank stands between pieces).
    static std::string collapsedText(std::string_view text);
    // One normalised piece's phonemes; empty when it has none.
    std::string phonemizeNormalized(const std::string& normalized) const;
    static void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens, std::vector<Segment>& segments);

    MandarinPinyinDict dict_;
    std::optional<MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<const MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
    AppLogger logger_{"MandarinG2P"};
};

}  // namespace sonavex
