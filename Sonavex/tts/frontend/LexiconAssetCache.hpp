#pragma once
// The English pronunciation lexicon ("us_lexicon_cache.json" in the English G2P asset folder), loaded once per
// engine and filtered to the phoneme tokens that engine can synthesise. Operations are blocking and serialised by
// the instance's own mutex.
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sonavex {

class LexiconAssetCache {
public:
    using WordMap = std::map<std::string, std::vector<std::string>>;
    struct Lexicons {
        WordMap word;           // lower-case words
        WordMap caseSensitive;  // words whose pronunciation depends on their capitalisation
    };

    static constexpr const char* fileName = "us_lexicon_cache.json";

    LexiconAssetCache() = default;

    // Loads `kokoroDirectory`/us_lexicon_cache.json unless already loaded with a non-empty case-sensitive table.
    // Throws TTSError::processingFailed: the file is missing (state unchanged); unreadable or not a valid payload
    // (state cleared); or its "lower" table is empty (state unchanged).
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::set<std::string>& allowedTokens);
    Lexicons lexicons() const;
    bool isLoaded() const;

private:
    mutable std::mutex mutex_;
    WordMap wordToPhonemes_;
    WordMap caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
};

}  // namespace sonavex
