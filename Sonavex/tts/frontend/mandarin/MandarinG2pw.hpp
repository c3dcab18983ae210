#pragma once
// g2pW polyphone disambiguation: a character-level BERT tokenizer over "vocab.txt", the catalogue of polyphonic
// characters and their candidate readings ("POLYPHONIC_CHARS.txt"), and the classifier model run once per
// polyphonic character.
//
// Vocabulary tokens and catalogue characters are matched byte for byte (see docs/ARCHITECTURE.md).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class MandarinBertTokenizer {
public:
    static constexpr int64_t defaultMaxLength = 512;

    class LoadError : public Error {
    public:
        enum class Kind { missingSpecialToken, emptyVocab };
        static LoadError missingSpecialToken(std::string token);
        static LoadError emptyVocab(std::filesystem::path location);
        Kind kind() const { return kind_; }
        const std::string& payload() const { return payload_; }

    private:
        LoadError(Kind kind, std::string description, std::string payload);
        Kind kind_;
        std::string payload_;
    };

    struct Encoded {
        std::vector<int32_t> inputIds;
        std::vector<int32_t> attentionMask;
        std::vector<int32_t> tokenTypeIds;
        std::vector<int64_t> tokenPositionForChar;
        bool operator==(const Encoded&) const = default;
    };

    using Vocab = std::unordered_map<std::string, int32_t>;

    // Throws LoadError::missingSpecialToken for the first of [CLS], [SEP], [PAD], [UNK] that is missing.
    explicit MandarinBertTokenizer(Vocab vocab);
    // Reads "vocab.txt" (one token per line, id = line number); read and decoding errors pass through.
    static MandarinBertTokenizer load(const std::filesystem::path& vocabURL);
    // The vocabulary of a "vocab.txt" text.
    static Vocab parseVocab(std::string_view text);

    // `maxLength` must be at least 2 (std::invalid_argument otherwise).
    Encoded encode(const std::vector<std::string>& chars, int64_t maxLength) const;

    const Vocab& vocab() const { return vocab_; }
    int32_t clsId() const { return clsId_; }
    int32_t sepId() const { return sepId_; }
    int32_t padId() const { return padId_; }
    int32_t unkId() const { return unkId_; }

private:
    Vocab vocab_;
    int32_t clsId_ = 0, sepId_ = 0, padId_ = 0, unkId_ = 0;
};

class MandarinPolyphoneCatalog {
public:
    class LoadError : public Error {
    public:
        static LoadError malformed(std::string detail);
        const std::string& detail() const { return detail_; }

    private:
        explicit LoadError(std::string detail);
        std::string detail_;
    };

    MandarinPolyphoneCatalog() = default;
    // Parses the catalogue text; throws LoadError.
    explicit MandarinPolyphoneCatalog(std::string_view text);
    // Reads the file as UTF-8 (read and decoding errors pass through) and parses it.
    static MandarinPolyphoneCatalog load(const std::filesystem::path& fileURL);

    const std::vector<std::string>& chars() const { return chars_; }
    const std::vector<std::string>& labels() const { return labels_; }
    const std::map<std::string, std::vector<int64_t>>& candidatesByChar() const { return candidatesByChar_; }
    const std::map<std::string, int64_t>& charIndex() const { return charIndex_; }

    const std::vector<int64_t>* candidates(const std::string& character) const;
    std::optional<std::string> bopomofo(int64_t label) const;
    std::optional<std::string> bopomofoDigitForm(int64_t label) const;
    // Tone-mark bopomofo to digit form: ㄓㄨㄥˋ gives ㄓㄨㄥ4, ㄓㄨㄥ gives ㄓㄨㄥ1.
    static std::string toneDigitForm(std::string_view label);

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::map<std::string, std::vector<int64_t>> candidatesByChar_;
    std::map<std::string, int64_t> charIndex_;
};

// The g2pW classifier. Operations are blocking and run one at a time under the object's own mutex; the fields never
// change after construction, so the object may be shared (std::shared_ptr) by any number of pipelines.
class MandarinG2pwModel {
public:
    class InferenceError : public Error {
    public:
        enum class Kind { missingOutput, shapeMismatch };
        static InferenceError missingOutput(std::string name);
        static InferenceError shapeMismatch(std::string detail);
        Kind kind() const { return kind_; }
        const std::string& payload() const { return payload_; }

    private:
        InferenceError(Kind kind, std::string description, std::string payload);
        Kind kind_;
        std::string payload_;
    };

    MandarinG2pwModel(std::shared_ptr<platform::MLModel> model, MandarinBertTokenizer tokenizer,
                      MandarinPolyphoneCatalog catalog, int64_t maxLength);

    // The chosen label (tone-mark form) for each resolvable target position of `chars`. A failure of any model run
    // ends the call with that error.
    std::map<int64_t, std::string> disambiguate(const std::vector<std::string>& chars,
                                                const std::vector<int64_t>& targets) const;

    const MandarinBertTokenizer& tokenizer() const { return tokenizer_; }
    const MandarinPolyphoneCatalog& catalog() const { return catalog_; }
    int64_t maxLength() const { return maxLength_; }

private:
    std::vector<float> runOne(const std::vector<int32_t>& inputIds, const std::vector<int32_t>& attentionMask,
                              const std::vector<int32_t>& tokenTypeIds, int64_t targetPosition) const;

    std::shared_ptr<platform::MLModel> model_;
    MandarinBertTokenizer tokenizer_;
    MandarinPolyphoneCatalog catalog_;
    int64_t maxLength_;
    mutable std::mutex mutex_;
};

}  // namespace sonavex
