#pragma once
// A word language model of unigrams and bigrams read from an ARPA back-off file; scores are natural logarithms.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class ARPAError : public Error {
public:
    enum class Kind { cannotOpen, notARPA };
    // "Cannot open ARPA file: <path>"
    static ARPAError cannotOpen(const std::string& path);
    // "Not an ARPA language model (it does not begin with \data\ or an n-gram section): <path>"
    static ARPAError notARPA(const std::string& path);
    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }

private:
    ARPAError(Kind kind, std::string description, std::string path);
    Kind kind_;
    std::string path_;
};

struct ARPALanguageModel {
    struct Entry {
        float logProb = 0;
        float backoff = 0;
        bool operator==(const Entry&) const = default;
    };

    static constexpr float log10ToNat = 2.3025851f;
    static constexpr float unkLogProb = -23.026f;

    std::map<std::string, Entry> unigrams;
    std::map<std::string, std::map<std::string, Entry>> bigrams;

    // A bigram model for vocabulary boosting is a few megabytes; the bound keeps a mistaken path from filling memory.
    static constexpr size_t maxFileBytes = size_t{256} << 20;
    // An n-gram line is a few words and numbers; a longer line is damage, skipped without being held in memory.
    static constexpr size_t maxLineBytes = size_t{64} << 10;
    // Toolkits write at most a comment block before "\data\"; a file with no header this far in is no model.
    static constexpr size_t maxPreambleBytes = size_t{1} << 20;

    // Reads the "\1-grams:" and "\2-grams:" sections line by line (64 KiB reads). Malformed lines, lines that are not
    // UTF-8 and lines longer than maxLineBytes are skipped. Lines before "\data\" (or a first section header,
    // "\1-grams:") are free text; a file with none in its first maxPreambleBytes is refused when that much is read
    // (ARPAError::notARPA), as is one that ends with text but no header (a blank file is an empty model). Throws
    // ARPAError::cannotOpen when the path is not a regular file that opens, and platform::Error for a read error or
    // a file larger than maxFileBytes (code EFBIG).
    static ARPALanguageModel load(const std::filesystem::path& file);

    // The bigram's log-probability when known, else the previous word's back-off plus the word's unigram (or
    // unkLogProb).
    float score(const std::string& word, const std::optional<std::string>& prev) const;
};

}  // namespace sonavex
