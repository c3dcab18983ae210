/*
 * Loads a tokenizer JSON into a vocabulary map, a longest-first added-token list and merge ranks,
 * then turns text into ids. encode lower-cases and NFKD-normalises the text, prepends the
 * bracketed language tag and rewrites spaces as "[SPACE]". It then walks grapheme clusters. Where
 * an added token matches at a "[", its id is emitted whole. Other characters gather into a pending
 * run, which is split by the word/punctuation regex and byte-pair merged scalar by scalar; pieces
 * missing from the vocabulary get the [UNK] id. puncNorm is a separate static pass over the raw
 * text.
 */
#include "Sonavex/tts/chatterbox/ChatterboxTokenizer.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Regex.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/ByteLevelBpe.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/frontend/TokenizerText.hpp"

namespace sonavex {

namespace json = platform::json;
namespace text = platform::text;
using TokenizerText::replaceAll;

namespace {

// Matches runs of word characters, or runs of characters that are neither word nor whitespace, so
// any whitespace in a run is dropped between matches. The function-local static builds the regex
// once.
const text::Regex& splitRegex() {
    static const text::Regex regex("[\\w]+|[^\\w\\s]+");
    return regex;
}

}  // namespace

ChatterboxTokenizer::ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL) {
    parse(platform::fs::readFile(tokenizerJsonURL));
}

ChatterboxTokenizer ChatterboxTokenizer::fromJson(std::string_view text) {
    ChatterboxTokenizer tokenizer;
    tokenizer.parse(text);
    return tokenizer;
}

// The vocabulary is required, and any non-integer id fails the whole parse. Parsing ends by
// calling splitRegex, so the shared regex is built during construction rather than on the first
// encode.
void ChatterboxTokenizer::parse(std::string_view source) {
    const json::Json root = json::parse(source);
    const json::Json* model = root.is_object() ? json::member(root, "model") : nullptr;
    const json::Json* vocab = model != nullptr && model->is_object() ? json::member(*model, "vocab") : nullptr;
    if (vocab == nullptr || !vocab->is_object())
        throw ChatterboxError::malformedAsset("tokenizer json missing model.vocab");
    for (const auto& [piece, value] : vocab->items()) {
        const auto id = json::asInt(value);
        if (!id) throw ChatterboxError::malformedAsset("tokenizer json: non-integer id for vocab entry '" + piece + "'");
        vocab_[piece] = *id;
    }

    // Added tokens are read only when "added_tokens" is an array whose elements are all objects;
    // otherwise the list is silently ignored. An object that lacks "content" or an integer "id"
    // throws.
    const json::Json* added = json::member(root, "added_tokens");
    if (added != nullptr && added->is_array() &&
        std::all_of(added->begin(), added->end(), [](const json::Json& e) { return e.is_object(); })) {
        for (const auto& entry : *added) {
            const auto content = json::getString(entry, "content");
            const auto id = json::getInt(entry, "id");
            if (!content || !id) throw ChatterboxError::malformedAsset("tokenizer json: malformed added_tokens entry");
            addedTokens_.push_back({*content, *id});
        }
        // The stable sort by character count, descending, tries a longer token before a shorter
        // one that shares its opening, and keeps file order among equal lengths. addedCharacters_
        // is filled after the sort, so index k of both vectors names the same token.
        std::stable_sort(addedTokens_.begin(), addedTokens_.end(), [](const AddedToken& a, const AddedToken& b) {
            return text::characterCount(a.content) > text::characterCount(b.content);
        });
        for (const auto& token : addedTokens_) addedCharacters_.push_back(text::graphemes(token.content));
    }

    // model is non-null here because the vocab check passed. Without "merges", mergeRank_ stays
    // empty and bpe emits each scalar as its own piece.
    if (const json::Json* merges = json::member(*model, "merges")) mergeRank_ = ByteLevelBpe::parseMergesJson(*merges);

    // Without a "[UNK]" vocabulary entry, the unknown id defaults to 1.
    const auto unk = vocab_.find("[UNK]");
    unkId_ = unk != vocab_.end() ? unk->second : 1;
    (void)splitRegex();
}

// The checks run in order: vocabulary, then added tokens, then [UNK]. With 2454 rows, an id of
// 2454 or -1 throws.
void ChatterboxTokenizer::validate(std::int64_t rows) const {
    // Sorted, so that the reported entry does not depend on hash order.
    std::vector<std::pair<std::string, int64_t>> entries(vocab_.begin(), vocab_.end());
    std::sort(entries.begin(), entries.end());
    for (const auto& [piece, id] : entries)
        if (id < 0 || id >= rows)
            throw ChatterboxError::malformedAsset("tokenizer vocab id " + std::to_string(id) + " for '" + piece +
                                                  "' outside 0..<" + std::to_string(rows));
    for (const auto& token : addedTokens_)
        if (token.id < 0 || token.id >= rows)
            throw ChatterboxError::malformedAsset("tokenizer added-token id " + std::to_string(token.id) + " for '" +
                                                  token.content + "' outside 0..<" + std::to_string(rows));
    if (unkId_ < 0 || unkId_ >= rows)
        throw ChatterboxError::malformedAsset("tokenizer [UNK] id " + std::to_string(unkId_) + " out of range");
}

// full() is checked before each grapheme step and before each regex match, but one bpe call can
// push several ids at once. The final resize therefore caps the result at stopAfter + 1 ids, for
// example 4 for stopAfter 3, and a length above stopAfter shows that the text went on.
std::vector<std::int64_t> ChatterboxTokenizer::encode(std::string_view input, std::string_view languageId,
                                                     std::optional<size_t> stopAfter) const {
    // Only the input is NFKD-normalised; the language id is just lower-cased, so "EN" becomes
    // "[en]". The tag then goes through the same added-token matching as the text.
    std::string prepared = "[" + text::lowercased(languageId) + "]" + text::nfkd(text::lowercased(input));
    replaceAll(prepared, " ", "[SPACE]");

    std::vector<std::int64_t> ids;
    const auto full = [&] { return stopAfter && ids.size() > *stopAfter; };
    const auto encodeText = [&](const std::string& run) {
        for (const auto& match : splitRegex().matches(run)) {
            if (full()) return;
            bpe(std::string(match.text(run)), ids);
        }
    };

    const std::vector<std::string> characters = text::graphemes(prepared);
    std::string pending;
    size_t i = 0;
    while (i < characters.size() && !full()) {
        std::optional<size_t> matched;
        // Matching is tried only at a "[" character, so an added token that starts with anything
        // else is never matched.
        if (characters[i] == "[" && !addedTokens_.empty()) matched = TokenizerText::matchAddedToken(addedCharacters_, characters, i);
        if (matched) {
            // The pending run is encoded before the token id is pushed, so ids keep the order of
            // the text.
            if (!pending.empty()) encodeText(pending);
            pending.clear();
            ids.push_back(addedTokens_[*matched].id);
            i += addedCharacters_[*matched].size();
        } else {
            pending += characters[i];
            ++i;
        }
    }
    if (!pending.empty()) encodeText(pending);
    if (stopAfter && ids.size() > *stopAfter + 1) ids.resize(*stopAfter + 1);
    return ids;
}

// The word is split into single Unicode scalars (not bytes or graphemes) before the merges. Each
// merged piece that is missing from the vocabulary becomes unkId_.
void ChatterboxTokenizer::bpe(const std::string& word, std::vector<std::int64_t>& out) const {
    std::vector<std::string> symbols;
    for (char32_t c : text::scalars(word)) symbols.push_back(text::fromScalar(c));
    symbols = ByteLevelBpe::mergeByRank(std::move(symbols), mergeRank_);
    for (const auto& s : symbols) {
        const auto it = vocab_.find(s);
        out.push_back(it != vocab_.end() ? it->second : unkId_);
    }
}

// Empty input returns a fixed sentence. The replacements run in array order, so "..." becomes ", "
// before the trailing trim: "Wait..." ends as "Wait," and gets no period.
std::string ChatterboxTokenizer::puncNorm(std::string_view input) {
    if (input.empty()) return "You need to add some text for me to talk.";
    std::string s = TokenizerText::capitalizeAndCollapse(input);

    static constexpr std::pair<std::string_view, std::string_view> replacements[] = {
        {"...", ", "},          {"\u2026", ", "}, {":", ","},  {" - ", ", "}, {";", ", "},
        {"\u2014", "-"},        {"\u2013", "-"},  {" ,", ","}, {"\u201C", "\""}, {"\u201D", "\""},
        {"\u2018", "'"},        {"\u2019", "'"},
    };
    for (const auto& [from, to] : replacements) replaceAll(s, from, to);

    while (!s.empty() && s.back() == ' ') s.pop_back();
    // Text made only of spaces comes back as ".".
    if (s.empty()) return ".";
    static constexpr std::string_view enders[] = {".", "!", "?", "-", ",", "\u3001", "\uFF0C", "\u3002", "\uFF1F",
                                                  "\uFF01"};
    // Any other last character gets a period, so "Hello" becomes "Hello.".
    if (std::find(std::begin(enders), std::end(enders), TokenizerText::lastCharacter(s)) == std::end(enders)) s += ".";
    return s;
}

}  // namespace sonavex
