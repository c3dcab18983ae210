/*
 * Loads a tokenizer.json into vocabulary, added-token and merge-rank maps, and encodes text with
 * them. load() checks the file's shape step by step, throws BpeTokenizer::Error at the first wrong
 * part, and hands the three tables to the private constructor, which turns the merge list into
 * ranks. encode() normalises and marks the text, splits it into characters, merges them with
 * ByteLevelBpe::mergeByRank and looks each resulting piece up through idFor().
 */
#include "Sonavex/foundation/BpeTokenizer.hpp"

#include <limits>
#include <optional>

#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/ByteLevelBpe.hpp"
#include "Sonavex/foundation/TextConstants.hpp"

namespace sonavex {

namespace {

using platform::json::Json;

// The final return covers a Kind value outside the listed cases.
std::string describeKind(BpeTokenizer::Error::Kind kind, const std::string& payload) {
    using K = BpeTokenizer::Error::Kind;
    switch (kind) {
        case K::fileNotFound: return "tokenizer.json not found at " + payload;
        case K::invalidJSON: return "Invalid JSON: " + payload;
        case K::missingField: return "Missing required field: " + payload;
        case K::unsupportedTokenizerType:
            return "Unsupported tokenizer type: " + payload + ". Only 'BPE' is supported.";
    }
    return "Invalid JSON: " + payload;
}

// Token ids are ints throughout the toolkit; a JSON integer outside that range is treated as no integer.
std::optional<int> asTokenId(const Json& value) {
    auto v = platform::json::asInt(value);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*v);
}

// This is the same "first second" key that ByteLevelBpe::mergeByRank builds when it looks up a
// pair, so the two formats must stay identical.
std::string rankKey(std::string_view first, std::string_view second) {
    std::string key;
    key.reserve(first.size() + 1 + second.size());
    key.append(first).append(1, ' ').append(second);
    return key;
}

}  // namespace

BpeTokenizer::Error::Error(Kind kind, std::string payload)
    : sonavex::Error(describeKind(kind, payload), "Sonavex.BpeTokenizer.Error", static_cast<long>(kind)),
      kind_(kind), payload_(std::move(payload)) {}

BpeTokenizer::Error BpeTokenizer::Error::fileNotFound(const std::filesystem::path& file) {
    return {Kind::fileNotFound, file.string()};
}
BpeTokenizer::Error BpeTokenizer::Error::invalidJSON(std::string detail) { return {Kind::invalidJSON, std::move(detail)}; }
BpeTokenizer::Error BpeTokenizer::Error::missingField(std::string field) { return {Kind::missingField, std::move(field)}; }
BpeTokenizer::Error BpeTokenizer::Error::unsupportedTokenizerType(std::string type) {
    return {Kind::unsupportedTokenizerType, std::move(type)};
}

BpeTokenizer::BpeTokenizer(std::unordered_map<std::string, int> vocab,
                           std::vector<std::pair<std::string, std::string>> merges,
                           std::unordered_map<std::string, int> addedTokens)
    : vocab_(std::move(vocab)), addedTokens_(std::move(addedTokens)) {
    mergeRanks_.reserve(merges.size());
    // Ranks are positions in the kept list: each merge string load() skips moves every later
    // rule's rank down by one.
    for (size_t rank = 0; rank < merges.size(); ++rank) {
        // The first rule for a pair decides its rank; later duplicates never apply (see ByteLevelBpe.hpp).
        mergeRanks_.try_emplace(rankKey(merges[rank].first, merges[rank].second), static_cast<std::int64_t>(rank));
    }
}

BpeTokenizer BpeTokenizer::load(const std::filesystem::path& directory) {
    const auto file = directory / "tokenizer.json";
    // Checked first, so a missing file reports fileNotFound rather than the platform's read error.
    if (!platform::fs::exists(file)) throw Error::fileNotFound(file);
    const Json root = platform::json::parse(platform::fs::readFile(file));
    if (!root.is_object()) throw Error::invalidJSON("Root is not a dictionary");

    const Json* model = platform::json::member(root, "model");
    if (!model || !model->is_object()) throw Error::missingField("model");

    auto type = platform::json::getString(*model, "type");
    if (!type) throw Error::missingField("model.type");
    if (*type != "BPE") throw Error::unsupportedTokenizerType(*type);

    const Json* vocabJson = platform::json::member(*model, "vocab");
    if (!vocabJson || !vocabJson->is_object()) throw Error::missingField("model.vocab");
    std::unordered_map<std::string, int> vocab;
    vocab.reserve(vocabJson->size());
    // Every vocab value must be an integer in int range; one bad entry fails the whole load with
    // missingField instead of being skipped.
    for (const auto& [piece, value] : vocabJson->items()) {
        auto id = asTokenId(value);
        if (!id) throw Error::missingField("model.vocab");
        vocab.emplace(piece, *id);
    }

    const Json* mergesJson = platform::json::member(*model, "merges");
    if (!mergesJson || !mergesJson->is_array()) throw Error::missingField("model.merges");
    std::vector<std::pair<std::string, std::string>> merges;
    merges.reserve(mergesJson->size());
    // A rule is a "left right" string or a ["left", "right"] pair; a string that gives no rule is skipped, any
    // other entry makes the list unreadable.
    for (const auto& entry : *mergesJson) {
        // With leading blanks skipped, " a b" yields (a, b), while "ab" or "a " yields no rule and
        // is dropped. A number, an object, or an array that is not two strings throws.
        auto rule = ByteLevelBpe::mergeRule(entry, true);
        if (rule) {
            merges.push_back(std::move(*rule));
        } else if (!entry.is_string()) {
            throw Error::missingField("model.merges");
        }
    }

    // Optional. Only a list made entirely of objects is read; within it, entries without a string "content" and
    // an integer "id" are skipped.
    std::unordered_map<std::string, int> addedTokens;
    const Json* added = platform::json::member(root, "added_tokens");
    if (added && added->is_array()) {
        bool allObjects = true;
        // A single non-object entry discards the whole list, not just that entry.
        for (const auto& entry : *added) allObjects = allObjects && entry.is_object();
        if (allObjects) {
            for (const auto& entry : *added) {
                auto content = platform::json::getString(entry, "content");
                const Json* idJson = platform::json::member(entry, "id");
                auto id = idJson ? asTokenId(*idJson) : std::nullopt;
                if (content && id) addedTokens[*content] = *id;
            }
        }
    }
    return BpeTokenizer(std::move(vocab), std::move(merges), std::move(addedTokens));
}

// Lookup order is added tokens, then vocab, then "<unk>" in the same two maps, then 0. An added
// token therefore wins over a vocab piece with the same text.
int BpeTokenizer::idFor(const std::string& symbol) const {
    if (auto it = addedTokens_.find(symbol); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(symbol); it != vocab_.end()) return it->second;
    static const std::string unknown = "<unk>";
    if (auto it = addedTokens_.find(unknown); it != addedTokens_.end()) return it->second;
    if (auto it = vocab_.find(unknown); it != vocab_.end()) return it->second;
    return 0;
}

std::vector<int> BpeTokenizer::encode(std::string_view text, bool /*addSpecialTokens*/,
                                      bool prependWordBoundary) const {
    // Lower-casing runs before NFKC, so characters that NFKC produces are not lower-cased again.
    const std::string normalized = platform::text::nfkc(platform::text::lowercased(text));
    std::string marked;
    marked.reserve(normalized.size() * 2 + 3);
    if (prependWordBoundary) marked += TextConstants::sentencePieceWordBoundary;
    // Byte-wise scanning works for UTF-8, whose multi-byte sequences never contain the space byte.
    // Only that byte becomes a boundary; tabs, newlines and other blanks pass through unchanged.
    for (char c : normalized) {
        if (c == ' ') {
            marked += TextConstants::sentencePieceWordBoundary;
        } else {
            marked += c;
        }
    }

    // The starting symbols are grapheme clusters, so a merge rule can only join pieces made of
    // whole characters.
    const std::vector<std::string> symbols =
        ByteLevelBpe::mergeByRank(platform::text::graphemes(marked), mergeRanks_);

    std::vector<int> ids;
    ids.reserve(symbols.size());
    for (const auto& symbol : symbols) ids.push_back(idFor(symbol));
    return ids;
}

}  // namespace sonavex
