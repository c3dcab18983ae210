#pragma once
// Maps LuxTTS phoneme strings to the text encoder's token ids, one Unicode scalar per token, from the model's
// "tokens.txt" (token, tab, decimal id per line). Immutable after loading; safe to share between threads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavex::luxtts {

class LuxTtsTokenizer {
public:
    // Throws LuxTtsError::tokenizerFailed with the exact text of the first problem found.
    explicit LuxTtsTokenizer(const std::filesystem::path& tokensFileURL);

    // Ids of the phoneme string's scalars; symbols missing from the vocabulary are skipped and reported once per
    // call ("Skipped OOV phoneme tokens: " + the sorted distinct symbols) to `report`, or to the logger without one.
    std::vector<int64_t> tokenIds(std::string_view phonemes,
                                  const std::function<void(const std::string&)>& report = {}) const;
    // Ids of whole tokens; unknown tokens are skipped silently.
    std::vector<int64_t> tokenIds(const std::vector<std::string>& tokens) const;

    const std::unordered_map<std::string, int64_t>& tokenToId() const { return tokenToId_; }
    int64_t padId() const { return padId_; }
    size_t vocabSize() const { return tokenToId_.size(); }

private:
    std::unordered_map<std::string, int64_t> tokenToId_;
    int64_t padId_ = 0;
};

}  // namespace sonavex::luxtts
