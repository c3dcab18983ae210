#pragma once
// The vocabulary tokenizer: turns a speech model's token ids back into text through a vocabulary file that maps
// each id (written as decimal text) to its piece. Immutable after construction, so one instance may be shared
// between threads without locking.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonavex {

class Tokenizer {
public:
    // Reads and parses the vocabulary file. A read failure or invalid JSON is thrown as the platform's error; a
    // document that is not an object whose values are all strings is rejected with the same "not in the correct
    // format" error.
    explicit Tokenizer(const std::filesystem::path& vocabPath);

    // The pieces of the ids, in order, with unknown ids skipped; every word-boundary mark becomes a blank and
    // blanks and tabs (not line breaks) are trimmed from both ends.
    std::string decode(std::span<const std::int64_t> ids) const;
    std::string decode(std::span<const int> ids) const;

    // The piece of one id exactly as stored, or absent.
    std::optional<std::string> piece(std::int64_t id) const;
    // The same as piece(id).
    std::optional<std::string> rawToken(std::int64_t id) const;

    // Every id with its piece, in ascending id order.
    const std::map<std::int64_t, std::string>& vocabulary() const { return idToToken_; }

private:
    template <typename Id>
    std::string decodeIds(std::span<const Id> ids) const;

    std::map<std::int64_t, std::string> idToToken_;
};

}  // namespace sonavex
