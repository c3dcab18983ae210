/*
 * Parses a tokenizer.json text into a temporary bundle of vocabulary, added tokens, merge ranks
 * and split pattern, then moves that bundle into the tokenizer and builds the byte-level BPE over
 * the pattern. Both public constructors go through parse and the private constructor. Format
 * problems surface as TokenizerError; so do split patterns that the regex limits refuse, whether
 * at construction or while encoding. encode maps BPE pieces to vocabulary ids, while special looks
 * names up in the added tokens first, then in the vocabulary.
 */
#include "Sonavex/tts/other/neutts/NeuTtsBpeTokenizer.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"

namespace sonavex {

namespace json = platform::json;

// The description carries the fixed prefix; detail() keeps the bare text, and the error code is
// always 0.
NeuTtsBpeTokenizer::TokenizerError::TokenizerError(std::string detail)
    : Error("Malformed tokenizer.json: " + detail, "NeuTtsBpeTokenizer.TokenizerError", 0), detail_(std::move(detail)) {}

// The only way to build this error, since its constructor is private.
NeuTtsBpeTokenizer::TokenizerError NeuTtsBpeTokenizer::TokenizerError::malformedTokenizerJson(std::string detail) {
    return TokenizerError(std::move(detail));
}

// Lets parsing finish completely before any member is built, so a malformed file fails before the
// BPE is constructed.
struct NeuTtsBpeTokenizer::Parsed {
    std::unordered_map<std::string, std::int64_t> vocab;
    std::unordered_map<std::string, std::int64_t> added;
    ByteLevelBpe::Ranks ranks;
    std::string pattern;
};

namespace {

// Limits for the file's split pattern: a search may spend two million backtracking operations plus the text's share
// (ordinary patterns spend about five per character, a tiny fraction of either), processor time in proportion to the
// text, and an 8 MiB stack or the text's share; one that backtracks exponentially, a little on every character, or
// scans ahead from every position, is stopped in time linear in the text.
constexpr platform::text::RegexLimits splitPatternLimits{200, 8 * 1024 * 1024};

// The byte-level BPE over the file's split pattern; a pattern refused by its limits is a fault of the file.
ByteLevelBpe splitter(ByteLevelBpe::Ranks ranks, const std::string& pattern) {
    // Pattern refusals at construction are reported as faults of the file, not of the caller.
    try {
        return ByteLevelBpe(std::move(ranks), pattern, splitPatternLimits);
    } catch (const platform::text::RegexLimitError& e) {
        throw NeuTtsBpeTokenizer::TokenizerError::malformedTokenizerJson("split pattern refused: " + e.description());
    }
}

// An id that fits 32 bits; anything else counts as no integer.
std::optional<std::int64_t> tokenId(const json::Json& value) {
    // Ids outside the int32 range count as missing: 2147483648 gives nullopt, so that entry is
    // skipped rather than rejected.
    const auto id = json::asInt(value);
    if (!id || *id < std::numeric_limits<int32_t>::min() || *id > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return id;
}

std::optional<std::string> splitPatternOf(const json::Json& step) {
    // A step qualifies only as an object whose "type" is exactly "Split" and whose "pattern"
    // object has a string "Regex".
    if (!step.is_object() || json::getString(step, "type") != std::optional<std::string>("Split")) return std::nullopt;
    const json::Json* pattern = json::member(step, "pattern");
    if (pattern == nullptr || !pattern->is_object()) return std::nullopt;
    return json::getString(*pattern, "Regex");
}

std::string extractSplitPattern(const json::Json& root) {
    // With no usable pre_tokenizer the built-in default pattern is used.
    const json::Json* pre = json::member(root, "pre_tokenizer");
    if (pre == nullptr || !pre->is_object()) return std::string(NeuTtsBpeTokenizer::defaultPattern);
    if (auto direct = splitPatternOf(*pre)) return *direct;
    // A list of steps is consulted only when every element is an object; the first qualifying
    // Split wins, otherwise the default applies.
    const json::Json* steps = json::member(*pre, "pretokenizers");
    if (steps != nullptr && steps->is_array() &&
        std::all_of(steps->begin(), steps->end(), [](const json::Json& s) { return s.is_object(); }))
        for (const auto& step : *steps)
            if (auto pattern = splitPatternOf(step)) return *pattern;
    return std::string(NeuTtsBpeTokenizer::defaultPattern);
}

}  // namespace

NeuTtsBpeTokenizer::Parsed NeuTtsBpeTokenizer::parse(std::string_view text) {
    const json::Json root = json::parse(text);
    if (!root.is_object()) throw TokenizerError::malformedTokenizerJson("root is not an object");
    Parsed p;
    const json::Json* model = json::member(root, "model");
    // model must be an object holding an object vocab; anything else stops parsing.
    const json::Json* vocab = model != nullptr && model->is_object() ? json::member(*model, "vocab") : nullptr;
    if (vocab == nullptr || !vocab->is_object()) throw TokenizerError::malformedTokenizerJson("missing model.vocab");
    // Entries whose value is not an int32 integer are dropped silently.
    for (const auto& [piece, value] : vocab->items())
        if (const auto id = tokenId(value)) p.vocab[piece] = *id;
    const json::Json* merges = json::member(*model, "merges");
    if (merges == nullptr || !merges->is_array()) throw TokenizerError::malformedTokenizerJson("missing model.merges");
    p.ranks = ByteLevelBpe::parseMergesJson(*merges);
    const json::Json* added = json::member(root, "added_tokens");
    // added_tokens is ignored as a whole if any element is not an object; entries lacking a string
    // content or int32 id are skipped, and a repeated content keeps the last id.
    if (added != nullptr && added->is_array() &&
        std::all_of(added->begin(), added->end(), [](const json::Json& e) { return e.is_object(); }))
        for (const auto& entry : *added) {
            const auto content = json::getString(entry, "content");
            const json::Json* id = json::member(entry, "id");
            const auto value = id != nullptr ? tokenId(*id) : std::nullopt;
            if (content && value) p.added[*content] = *value;
        }
    p.pattern = extractSplitPattern(root);
    return p;
}

// bpe_ is declared after pattern_ in the class, so pattern_ is already set when splitter reads it.
NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(Parsed parsed)
    : vocab_(std::move(parsed.vocab)),
      addedTokens_(std::move(parsed.added)),
      pattern_(std::move(parsed.pattern)),
      bpe_(splitter(std::move(parsed.ranks), pattern_)) {}

// Read errors from the file come through unwrapped; only parsing and pattern faults become
// TokenizerError.
NeuTtsBpeTokenizer::NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL)
    : NeuTtsBpeTokenizer(parse(platform::fs::readFile(tokenizerJsonURL))) {}

NeuTtsBpeTokenizer NeuTtsBpeTokenizer::fromJson(std::string_view text) { return NeuTtsBpeTokenizer(parse(text)); }

std::vector<std::int64_t> NeuTtsBpeTokenizer::encode(std::string_view text, std::optional<size_t> stopAfter) const {
    std::vector<std::int64_t> ids;
    try {
        // The callback's result decides whether splitting goes on: with stopAfter 3 it returns
        // false once a fourth id is added, so the caller can see that the limit was passed.
        bpe_.symbols(text, [&](std::string&& piece) {
            const auto it = vocab_.find(piece);
            if (it != vocab_.end()) ids.push_back(it->second);
            return !stopAfter || ids.size() <= *stopAfter;
        });
    } catch (const platform::text::RegexLimitError&) {
        throw TokenizerError::malformedTokenizerJson("split pattern exceeded its time limit on the text");
    }
    return ids;
}

// A name present in both maps resolves to the added token's id.
std::optional<std::int64_t> NeuTtsBpeTokenizer::special(const std::string& token) const {
    if (const auto it = addedTokens_.find(token); it != addedTokens_.end()) return it->second;
    if (const auto it = vocab_.find(token); it != vocab_.end()) return it->second;
    return std::nullopt;
}

}  // namespace sonavex
