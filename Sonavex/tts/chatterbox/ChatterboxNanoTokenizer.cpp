/*
 * Builds the Chatterbox Nano byte-level BPE tokenizer from its vocabulary JSON, merge list and
 * added-token JSON. The result comes either from file contents or from files read in that order.
 * The constructor orders the added tokens longest first and keeps a grapheme split of each at the
 * same index. encode uses these splits to cut added tokens out of the text and sends the runs
 * between them through BPE. puncNorm prepares text before encoding, and validate checks every id
 * against the embedding table's row count.
 */
#include "Sonavex/tts/chatterbox/ChatterboxNanoTokenizer.hpp"

#include <algorithm>

#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/frontend/TokenizerText.hpp"

namespace sonavex {

namespace json = platform::json;
namespace text = platform::text;

namespace {

// Each value in the object must be an integer id; a non-object root or any non-integer value
// throws malformedAsset naming the asset.
std::vector<std::pair<std::string, std::int64_t>> idObject(std::string_view contents, std::string_view name) {
    const json::Json root = json::parse(contents);
    if (!root.is_object()) throw ChatterboxError::malformedAsset(std::string(name) + ": not an object");
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& [key, value] : root.items()) {
        const auto id = json::asInt(value);
        if (!id) throw ChatterboxError::malformedAsset(std::string(name) + ": non-integer id for '" + key + "'");
        out.emplace_back(key, *id);
    }
    return out;
}

}  // namespace

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(std::unordered_map<std::string, std::int64_t> vocab,
                                                 ByteLevelBpe::Ranks ranks, std::vector<AddedToken> added)
    : vocab_(std::move(vocab)), addedTokens_(std::move(added)), bpe_(std::move(ranks), ByteLevelBpe::gpt2Pattern) {
    // The sort is stable and descending by character count, so the longer token wins where two
    // could match at one position, and equal lengths keep their loaded order.
    std::stable_sort(addedTokens_.begin(), addedTokens_.end(), [](const AddedToken& a, const AddedToken& b) {
        return text::characterCount(a.content) > text::characterCount(b.content);
    });
    // Built after the sort so that addedCharacters_[i] always matches addedTokens_[i].
    for (const auto& t : addedTokens_) addedCharacters_.push_back(text::graphemes(t.content));
}

ChatterboxNanoTokenizer ChatterboxNanoTokenizer::fromContents(std::string_view vocabJson, std::string_view merges,
                                                              std::string_view addedTokensJson,
                                                              std::string_view vocabName,
                                                              std::string_view addedTokensName) {
    std::unordered_map<std::string, std::int64_t> vocab;
    for (auto& [piece, id] : idObject(vocabJson, vocabName)) vocab[piece] = id;
    ByteLevelBpe::Ranks ranks = ByteLevelBpe::parseMerges(merges);
    std::vector<AddedToken> added;
    for (auto& [content, id] : idObject(addedTokensJson, addedTokensName)) added.push_back({content, id});
    return ChatterboxNanoTokenizer(std::move(vocab), std::move(ranks), std::move(added));
}

ChatterboxNanoTokenizer::ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL,
                                                 const std::filesystem::path& mergesURL,
                                                 const std::filesystem::path& addedTokensURL)
    : ChatterboxNanoTokenizer(load(vocabURL, mergesURL, addedTokensURL)) {}

ChatterboxNanoTokenizer ChatterboxNanoTokenizer::load(const std::filesystem::path& vocabURL,
                                                      const std::filesystem::path& mergesURL,
                                                      const std::filesystem::path& addedTokensURL) {
    // In file order: the vocabulary, the merges, the added tokens.
    std::unordered_map<std::string, std::int64_t> vocab;
    for (auto& [piece, id] : idObject(platform::fs::readFile(vocabURL), vocabURL.filename().string()))
        vocab[piece] = id;
    ByteLevelBpe::Ranks ranks = ByteLevelBpe::parseMerges(platform::fs::readFile(mergesURL));
    std::vector<AddedToken> added;
    for (auto& [content, id] : idObject(platform::fs::readFile(addedTokensURL), addedTokensURL.filename().string()))
        added.push_back({content, id});
    return ChatterboxNanoTokenizer(std::move(vocab), std::move(ranks), std::move(added));
}

// full() becomes true once ids holds more than stopAfter entries, and the BPE callback returns
// false at that point to stop the symbol stream. With stopAfter = 3, encoding halts as soon as a
// fourth id is found. Symbols missing from the vocabulary add no id.
std::vector<std::int64_t> ChatterboxNanoTokenizer::encode(std::string_view input,
                                                         std::optional<size_t> stopAfter) const {
    std::vector<std::int64_t> ids;
    const auto full = [&] { return stopAfter && ids.size() > *stopAfter; };
    const auto encodeText = [&](const std::string& run) {
        bpe_.symbols(run, [&](std::string&& symbol) {
            const auto it = vocab_.find(symbol);
            if (it != vocab_.end()) ids.push_back(it->second);
            return !full();
        });
    };
    const std::vector<std::string> characters = text::graphemes(input);
    std::string pending;
    size_t i = 0;
    while (i < characters.size() && !full()) {
        // Added tokens are tried at every grapheme position before the grapheme joins the pending
        // run.
        const auto matched = addedTokens_.empty() ? std::nullopt : TokenizerText::matchAddedToken(addedCharacters_, characters, i);
        if (matched) {
            // The pending run is flushed first so that ids keep the order of the text.
            if (!pending.empty()) encodeText(pending);
            pending.clear();
            // The limit may already be passed by the flushed run; the added token is then not
            // appended.
            if (full()) break;
            ids.push_back(addedTokens_[*matched].id);
            // Advances past the matched token by its grapheme count, not its byte count.
            i += addedCharacters_[*matched].size();
        } else {
            pending += characters[i++];
        }
    }
    // Encodes whatever text follows the last added token.
    if (!pending.empty() && !full()) encodeText(pending);
    return ids;
}

void ChatterboxNanoTokenizer::validate(std::int64_t rows) const {
    // The copy is sorted so that the reported out-of-range entry does not depend on hash-map
    // order.
    std::vector<std::pair<std::string, std::int64_t>> entries(vocab_.begin(), vocab_.end());
    std::sort(entries.begin(), entries.end());
    for (const auto& [piece, id] : entries)
        if (id < 0 || id >= rows)
            throw ChatterboxError::malformedAsset("vocab id " + std::to_string(id) + " for '" + piece +
                                                  "' outside 0..<" + std::to_string(rows));
    for (const auto& token : addedTokens_)
        if (token.id < 0 || token.id >= rows)
            throw ChatterboxError::malformedAsset("added-token id " + std::to_string(token.id) + " for '" +
                                                  token.content + "' outside 0..<" + std::to_string(rows));
}

std::string ChatterboxNanoTokenizer::puncNorm(std::string_view input) {
    // Empty input is replaced by a fixed sentence rather than encoded as nothing.
    if (input.empty()) return "You need to add some text for me to talk.";
    std::string s = TokenizerText::capitalizeAndCollapse(input);
    static constexpr std::pair<std::string_view, std::string_view> replacements[] = {
        {"\u2026", ", "}, {":", ","},      {"\u2014", "-"},  {"\u2013", "-"},  {" ,", ","},
        {"\u201C", "\""}, {"\u201D", "\""}, {"\u2018", "'"}, {"\u2019", "'"},
    };
    // Replacements run in table order, so an ellipsis becomes ", " and the later " ," rule joins
    // it to the word before. "wait …" becomes "wait , ", then "wait, ", and the trailing space is
    // trimmed below.
    for (const auto& [from, to] : replacements) TokenizerText::replaceAll(s, from, to);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // Input that was only spaces comes back empty, with no period added.
    if (s.empty()) return s;
    static constexpr std::string_view enders[] = {".", "!", "?", "-", ","};
    const std::string last = TokenizerText::lastCharacter(s);
    // Any other last character gets a period appended, so "Hello" becomes "Hello.".
    if (std::find(std::begin(enders), std::end(enders), last) == std::end(enders)) s += ".";
    return s;
}

}  // namespace sonavex
