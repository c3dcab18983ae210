#pragma once
// The token sequence the NeuTTS language model continues (text prompt, reference transcript, the reference
// recording's codec codes as speech tokens), the codec codes read back out of generated tokens, and the speaker
// reference file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsBpeTokenizer.hpp"

namespace sonavex::NeuTtsPrompt {

class PromptError : public Error {
public:
    enum class Kind { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong };
    static PromptError unknownSpeaker(std::string speaker);
    static PromptError unknownEmotion(std::string emotion);
    static PromptError missingSpecialToken(std::string token);
    static PromptError promptTooLong(std::int64_t count, std::int64_t limit);
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::int64_t count() const { return count_; }
    std::int64_t limit() const { return limit_; }

private:
    PromptError(Kind kind, std::string description, std::string detail, std::int64_t count = 0, std::int64_t limit = 0);
    Kind kind_;
    std::string detail_;
    std::int64_t count_;
    std::int64_t limit_;
};

struct SpeakerReference {
    std::vector<std::int64_t> codes;  // each in 0 ..< codebookSize
    std::string text;

    // Decodes the JSON object {"codes": [...], "text": "..."}. A missing key, a value of another type or a code
    // outside 0 ..< 65536 is the platform's decoding error (the file cannot be used).
    static SpeakerReference decode(std::string_view json);
    static SpeakerReference load(const std::filesystem::path& file);
    // "codes" first, then "text".
    std::string encode() const;
};

// Apostrophes and double quotes straightened, then NFKC.
std::string normalize(std::string_view text);

std::vector<std::int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                   const SpeakerReference& reference, std::string_view emotion);
// The codes of the speech tokens among `ids`, in order; every other id is dropped.
std::vector<std::int64_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<std::int64_t>& ids);

}  // namespace sonavex::NeuTtsPrompt
