#pragma once
// Turns vocabulary terms into the CTC model's sub-word token ids: the byte-pair-encoding tokenizer of the model
// folder's "tokenizer.json", encoded with or without a leading word boundary. Immutable; share it freely.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/BpeTokenizer.hpp"
#include "Sonavex/foundation/Error.hpp"

namespace sonavex {

class CtcTokenizer {
public:
    class Error : public sonavex::Error {
    public:
        enum class Kind { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };

        // "tokenizer.json not found at <path>"
        static Error tokenizerNotFound(const std::filesystem::path& file);
        // "Missing required file '<name>' in <folder>"
        static Error missingFile(const std::string& name, const std::filesystem::path& folder);
        // "Failed to initialize HuggingFace tokenizer: <underlying description>"
        static Error initializationFailed(std::exception_ptr underlying);
        // "Application Support directory not found"
        static Error applicationSupportNotFound();

        Kind kind() const { return kind_; }
        const std::filesystem::path& path() const { return path_; }

    private:
        Error(Kind kind, std::string description, std::filesystem::path path, std::exception_ptr underlying);
        Kind kind_;
        std::filesystem::path path_;
    };

    // From the default folder (the 110M variant's, whatever variant the models are).
    static std::shared_ptr<const CtcTokenizer> load();
    // From <directory>/tokenizer.json.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& directory);
    // <Application Support>/Sonavex/Models/<the 110M repository folder>.
    static std::filesystem::path getCtcModelDirectory();

    // The text as starting a word (a leading word boundary).
    std::vector<int64_t> encode(std::string_view text) const;
    // The text as a continuation (no leading word boundary).
    std::vector<int64_t> encodeWithoutBoundary(std::string_view text) const;
    // The boundary form, then the continuation form when it differs.
    std::vector<std::vector<int64_t>> encodeVariants(std::string_view text) const;

    const BpeTokenizer& bpeTokenizer() const { return bpeTokenizer_; }

    explicit CtcTokenizer(BpeTokenizer bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

private:
    BpeTokenizer bpeTokenizer_;
};

}  // namespace sonavex
