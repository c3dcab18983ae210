/*
 * Loads and holds the English lexicon's two word-to-phoneme tables. ensureLoaded reads the JSON
 * payload and decodes its "lower" and "caseSensitive" objects through decodeTable, dropping any
 * token outside the caller's allowed set. It then swaps both tables in under the mutex. lexicons
 * and isLoaded read that same state under the same lock.
 */
#include "Sonavex/tts/frontend/LexiconAssetCache.hpp"

#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"

namespace sonavex {

namespace {

using platform::json::DecodingError;
using platform::json::Json;

// One table of the payload: an object of arrays of strings, filtered to the allowed tokens (order kept; a word whose
// every token is filtered out stays with an empty list).
LexiconAssetCache::WordMap decodeTable(const Json& payload, const char* key, const std::set<std::string>& allowed) {
    const Json& table = platform::json::require(payload, key);
    // Each table must be an object of arrays of strings. Any other shape throws typeMismatch,
    // naming the key or the offending word.
    if (!table.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, key);
    LexiconAssetCache::WordMap out;
    for (const auto& [word, tokens] : table.items()) {
        if (!tokens.is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, word);
        std::vector<std::string> kept;
        for (const auto& token : tokens) {
            if (!token.is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, word);
            const auto& text = token.get_ref<const std::string&>();
            // Disallowed tokens are dropped, and the order of the remaining ones is kept.
            if (allowed.count(text)) kept.push_back(text);
        }
        out.emplace(word, std::move(kept));
    }
    return out;
}

}  // namespace

void LexiconAssetCache::ensureLoaded(const std::filesystem::path& kokoroDirectory,
                                     const std::set<std::string>& allowedTokens) {
    std::lock_guard lock(mutex_);
    // A load that left the case-sensitive table empty is repeated on the next call.
    if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) return;
    const auto path = kokoroDirectory / fileName;
    if (!platform::fs::exists(path)) {
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
    }
    // Both tables are decoded into locals first, so a parse failure partway never leaves one old
    // table beside one new one.
    WordMap lower, caseSensitive;
    try {
        const Json payload = platform::json::parse(platform::fs::readFile(path));
        if (!payload.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "");
        lower = decodeTable(payload, "lower", allowedTokens);
        caseSensitive = decodeTable(payload, "caseSensitive", allowedTokens);
    } catch (const std::exception&) {
        // A failed parse or decode also discards any lexicon loaded by an earlier call.
        wordToPhonemes_.clear();
        caseSensitiveWordToPhonemes_.clear();
        isLoaded_ = false;
        throw TTSError::processingFailed("Failed to load lexicon cache: " + describe(std::current_exception()));
    }
    // This check comes after the parse, so an empty filtered "lower" table throws but keeps
    // whatever was loaded before.
    if (lower.empty()) {
        throw TTSError::processingFailed("us_lexicon_cache.json had no entries within the allowed token set");
    }
    wordToPhonemes_ = std::move(lower);
    caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
    isLoaded_ = true;
}

LexiconAssetCache::Lexicons LexiconAssetCache::lexicons() const {
    std::lock_guard lock(mutex_);
    // Both tables are returned by value, copied while the lock is held.
    return {wordToPhonemes_, caseSensitiveWordToPhonemes_};
}

bool LexiconAssetCache::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

}  // namespace sonavex
