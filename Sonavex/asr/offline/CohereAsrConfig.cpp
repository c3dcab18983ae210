/*
 * Looks up each Language case's English name and decoder token id in a private table, builds the
 * ten-token decoder prompt from the special tokens and the language token, and turns a
 * CohereAsrError kind and detail into a prefixed message that carries the kind as its numeric
 * code.
 */
#include "Sonavex/asr/offline/CohereAsrConfig.hpp"

namespace sonavex {

namespace CohereAsrConfig {

namespace {
struct LanguageInfo {
    std::string_view englishName;
    int64_t tokenId;
};
// Indexed directly by the Case value, so the rows must stay in the same order as the enumerators;
// a Case past the last row would read outside the array.
constexpr std::array<LanguageInfo, 14> languageInfo{{
    {"English", 62}, {"French", 69}, {"German", 76}, {"Spanish", 169}, {"Italian", 97}, {"Portuguese", 149},
    {"Dutch", 60}, {"Polish", 148}, {"Greek", 77}, {"Arabic", 28}, {"Japanese", 98}, {"Chinese", 50},
    {"Vietnamese", 194}, {"Korean", 110},
}};
}  // namespace

std::string_view Language::englishName() const { return languageInfo[static_cast<size_t>(value_)].englishName; }

int64_t Language::tokenId() const { return languageInfo[static_cast<size_t>(value_)].tokenId; }

std::array<int64_t, 10> Language::promptSequence() const {
    using namespace SpecialTokens;
    return {wordBoundary, startOfContext, startToken, emoUndefined, tokenId(), tokenId(),
            pnc,          noitn,          notimestamp, nodiarize};
}

}  // namespace CohereAsrConfig

namespace {
std::string prefix(CohereAsrError::Kind kind) {
    switch (kind) {
        case CohereAsrError::Kind::modelNotFound: return "Model not found: ";
        case CohereAsrError::Kind::encodingFailed: return "Encoding failed: ";
        case CohereAsrError::Kind::decodingFailed: return "Decoding failed: ";
        case CohereAsrError::Kind::invalidInput: return "Invalid input: ";
        case CohereAsrError::Kind::generationFailed: return "Generation failed: ";
    }
    // Reached only for a kind outside the five enumerators, which then gets no prefix.
    return "";
}
}  // namespace

// The base is built first, so detail is read for the message before it is moved into detail_; the
// message carries the prefix, e.g. "Invalid input: ...", while detail() returns the bare text.
CohereAsrError::CohereAsrError(Kind kind, std::string detail)
    : Error(prefix(kind) + detail, "Sonavex.CohereAsrError", static_cast<long>(kind)), kind_(kind),
      detail_(std::move(detail)) {}

CohereAsrError CohereAsrError::modelNotFound(std::string detail) { return {Kind::modelNotFound, std::move(detail)}; }
CohereAsrError CohereAsrError::encodingFailed(std::string detail) { return {Kind::encodingFailed, std::move(detail)}; }
CohereAsrError CohereAsrError::decodingFailed(std::string detail) { return {Kind::decodingFailed, std::move(detail)}; }
CohereAsrError CohereAsrError::invalidInput(std::string detail) { return {Kind::invalidInput, std::move(detail)}; }
CohereAsrError CohereAsrError::generationFailed(std::string detail) {
    return {Kind::generationFailed, std::move(detail)};
}

}  // namespace sonavex
