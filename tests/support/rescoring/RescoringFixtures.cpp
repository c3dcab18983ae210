/*
 * Builds inputs for vocabulary rescoring tests from the synthetic CTC vocabulary. spell builds
 * log-probability matrices in which chosen pieces win chosen frames. term and rescorer share one
 * tokenizer, loaded once per process. tokens, wordTimings and evenlyTimed turn words with times
 * into transcript timings. The spotter under the rescorer is built over null models and the
 * synthetic blank id.
 */
#include "tests/support/rescoring/RescoringFixtures.hpp"

#include <cmath>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "Platform/system/Files.hpp"
#include "tests/support/ctc/SyntheticCtc.hpp"

namespace sonavex::testsupport::rescoring {

namespace fs = std::filesystem;

std::vector<std::vector<float>> spell(const std::vector<SpelledPiece>& pieces, int64_t frames) {
    // Ids run from 0 to tonedIds, so each row has tonedIds + 1 columns.
    const int64_t vocabularySize = SyntheticCtc::tonedIds + 1;
    // Every frame starts on the blank. Pieces then overwrite their frames in order, so a later
    // piece wins where spans overlap, and frames outside 0 to frames - 1 are skipped.
    std::vector<int64_t> winner(static_cast<size_t>(frames), SyntheticCtc::blankId());
    for (const auto& p : pieces) {
        const int64_t id = SyntheticCtc::tokenId(p.piece);
        for (int64_t t = p.startFrame; t < p.startFrame + p.frames && t < frames; ++t) {
            if (t >= 0) winner[static_cast<size_t>(t)] = id;
        }
    }
    // The same numbers the synthetic encoder writes: a peak of 12 over a floor of -4, log-softmaxed.
    const double logSum = 12.0 + std::log(1.0 + static_cast<double>(vocabularySize - 1) * std::exp(-16.0));
    std::vector<std::vector<float>> rows;
    for (int64_t t = 0; t < frames; ++t) {
        std::vector<float> row(static_cast<size_t>(vocabularySize), static_cast<float>(-4.0 - logSum));
        row[static_cast<size_t>(winner[static_cast<size_t>(t)])] = static_cast<float>(12.0 - logSum);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<SpelledPiece> sayPieces(const std::vector<std::string>& pieces, int64_t startFrame,
                                    int64_t framesPerPiece) {
    std::vector<SpelledPiece> out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        out.push_back({pieces[i], startFrame + static_cast<int64_t>(i) * framesPerPiece, framesPerPiece});
    }
    return out;
}

std::shared_ptr<const CtcTokenizer> tokenizer() {
    static std::shared_ptr<const CtcTokenizer> loaded;
    static std::once_flag once;
    std::call_once(once, [] {
        // The pid in the folder name keeps parallel test processes apart. call_once makes
        // concurrent first calls wait for the single load, after which the folder is removed.
        const fs::path folder = fs::temp_directory_path() / ("rescoring-tokenizer-" + std::to_string(::getpid()));
        platform::fs::createDirectories(folder);
        platform::fs::writeFile(folder / "tokenizer.json", SyntheticCtc::tokenizerJson());
        loaded = CtcTokenizer::load(folder);
        fs::remove_all(folder);
    });
    return loaded;
}

CtcKeywordSpotter matrixSpotter() {
    CtcModels models(nullptr, nullptr, CtcModels::defaultConfiguration(), SyntheticCtc::vocabulary(),
                     CtcModelVariant::ctc110m);
    return CtcKeywordSpotter(std::move(models), SyntheticCtc::blankId());
}

CustomVocabularyTerm term(const std::string& text, std::vector<std::string> aliases,
                          std::optional<float> minSimilarity) {
    std::optional<std::vector<std::string>> a;
    // An empty alias list is passed as no aliases at all, not as an empty list.
    if (!aliases.empty()) a = std::move(aliases);
    return CustomVocabularyTerm(text, std::nullopt, std::move(a), std::nullopt, tokenizer()->encode(text),
                                minSimilarity);
}

VocabularyRescorer rescorer(std::vector<CustomVocabularyTerm> terms, bool rescue) {
    // Every field is fixed except the last, which takes `rescue`.
    VocabularyRescorer::Config config = VocabularyRescorer::Config{true, 3, 1, 2.0f, 0.0f, 0.0f, rescue};
    return VocabularyRescorer(matrixSpotter(), CustomVocabularyContext(std::move(terms)), config, tokenizer());
}

std::vector<TokenTiming> tokens(const std::vector<TimedWord>& words) {
    std::vector<TokenTiming> out;
    // The prefix is the UTF-8 encoding of U+2581, the word-start mark in the vocabulary's pieces;
    // each word becomes one token carrying its start and end.
    for (const auto& w : words) out.push_back(TokenTiming{"\xE2\x96\x81" + w.text, 0, w.start, w.end, 1.0f});
    return out;
}

std::vector<VocabularyRescorer::WordTiming> wordTimings(const std::vector<TimedWord>& words) {
    return VocabularyRescorer::buildWordTimings(tokens(words));
}

std::vector<TimedWord> evenlyTimed(const std::string& text, double step, double offset) {
    std::vector<TimedWord> out;
    std::istringstream in(text);
    std::string word;
    // Words are split on any whitespace. With step 0.5 and offset 1, the third word spans 2.0 to
    // 2.45, which leaves a tenth of a step between neighbouring words.
    for (int i = 0; in >> word; ++i) {
        const double start = offset + step * i;
        out.push_back({word, start, start + step * 0.9});
    }
    return out;
}

}  // namespace sonavex::testsupport::rescoring
