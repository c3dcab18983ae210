/*
 * Builds the prefill prompt for NeuTTS: the reference transcript and the text, each normalized and
 * BPE-encoded, between text markers, with an emotion token first unless the emotion is neutral,
 * then the speech-generation marker and the reference codes shifted by the id of <|speech_0|>. The
 * result must fit the 768-token prefill window. The file also defines the prompt errors, JSON
 * decoding and encoding of speaker references, and the reverse mapping from generated ids back to
 * codec codes.
 */
#include "Sonavex/tts/other/neutts/NeuTtsPrompt.hpp"

#include <algorithm>
#include <limits>

#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/TokenizerText.hpp"
#include "Sonavex/tts/other/neutts/NeuTtsConstants.hpp"

namespace sonavex::NeuTtsPrompt {

namespace json = platform::json;
namespace C = NeuTtsConstants;

namespace {

// Joins items with ", ", adding no separator before the first.
template <class List>
std::string joined(const List& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

}  // namespace

// The error's numeric code is the Kind's underlying value.
PromptError::PromptError(Kind kind, std::string description, std::string detail, std::int64_t count,
                         std::int64_t limit)
    : Error(std::move(description), "NeuTtsPrompt.PromptError", static_cast<long>(kind)),
      kind_(kind),
      detail_(std::move(detail)),
      count_(count),
      limit_(limit) {}

PromptError PromptError::unknownSpeaker(std::string speaker) {
    // The message lists every preset name from the constants, in order.
    return {Kind::unknownSpeaker, "Unknown speaker '" + speaker + "'. Available: " + joined(C::speakers), speaker};
}

PromptError PromptError::unknownEmotion(std::string emotion) {
    return {Kind::unknownEmotion, "Unknown emotion '" + emotion + "'. Available: " + joined(C::emotions), emotion};
}

PromptError PromptError::missingSpecialToken(std::string token) {
    return {Kind::missingSpecialToken, "Special token " + token + " missing from tokenizer vocabulary", token};
}

PromptError PromptError::promptTooLong(std::int64_t count, std::int64_t limit) {
    return {Kind::promptTooLong,
            "Prompt is " + std::to_string(count) + " tokens; prefill window is " + std::to_string(limit) +
                ". Use shorter text.",
            {}, count, limit};
}

SpeakerReference SpeakerReference::decode(std::string_view text) {
    const json::Json root = json::parse(text);
    // A non-object root reports a type mismatch with an empty path.
    if (!root.is_object()) throw json::DecodingError(json::DecodingError::Kind::typeMismatch, "");
    const json::Json& codes = json::require(root, "codes");
    if (!codes.is_array()) throw json::DecodingError(json::DecodingError::Kind::typeMismatch, "codes");
    SpeakerReference reference;
    for (const auto& c : codes) {
        // A code outside the codebook would name no speech token (and base + code could overflow).
        const auto code = json::asInt(c);
        // Codes must lie in [0, 65536): 65535 is accepted, 65536 or a non-integer fails as
        // corrupted data.
        if (!code || *code < 0 || *code >= C::codebookSize)
            throw json::DecodingError(json::DecodingError::Kind::dataCorrupted, "codes");
        reference.codes.push_back(*code);
    }
    // text is read after codes, so a bad code is reported before a missing text.
    reference.text = json::requireString(root, "text");
    return reference;
}

SpeakerReference SpeakerReference::load(const std::filesystem::path& file) {
    return decode(platform::fs::readFile(file));
}

// Writes codes then text in insertion order as compact JSON that decode reads back.
std::string SpeakerReference::encode() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["codes"] = codes;
    out["text"] = text;
    return out.dump();
}

// Curly single and double quotes become ASCII ones before NFKC normalization.
std::string normalize(std::string_view input) {
    std::string s(input);
    TokenizerText::replaceAll(s, "\u2018", "'");
    TokenizerText::replaceAll(s, "\u2019", "'");
    TokenizerText::replaceAll(s, "\u201C", "\"");
    TokenizerText::replaceAll(s, "\u201D", "\"");
    return platform::text::nfkc(s);
}

std::vector<std::int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                   const SpeakerReference& reference, std::string_view emotion) {
    // The emotion is checked before any token lookup or encoding.
    if (std::find(C::emotions.begin(), C::emotions.end(), emotion) == C::emotions.end())
        throw PromptError::unknownEmotion(std::string(emotion));
    const auto special = [&](const std::string& token) {
        const auto id = tokenizer.special(token);
        if (!id) throw PromptError::missingSpecialToken(token);
        return *id;
    };
    const std::string r = normalize(reference.text);
    const std::string t = normalize(text);
    // Encoding stops one id past what the window leaves for the text: a prompt that cannot fit is refused without
    // encoding all of it (the count reported is then that of the ids found before stopping).
    const std::int64_t frame = 3 + static_cast<std::int64_t>(reference.codes.size());
    // The room left for text ids, clamped at 0; with 500 codes the frame is 503, so a neutral
    // prompt may take 265 ids, and a 266th makes 769 ids, refused as promptTooLong(769, 768).
    const auto budget = [&](std::int64_t used) {
        return static_cast<size_t>(std::max<std::int64_t>(0, C::prefillLength - frame - used));
    };
    std::vector<std::int64_t> body;
    // Neutral prompts encode transcript and text as one string joined by a space.
    if (emotion == "neutral") {
        body = tokenizer.encode(r + " " + t, budget(0));
    } else {
        // The emotion names its token in upper case: "happy" looks up "<|HAPPY|>".
        body.push_back(special("<|" + platform::text::uppercased(emotion) + "|>"));
        const auto a = tokenizer.encode(r, budget(1));
        // The text's budget counts the emotion token and the transcript's ids already used.
        const auto b = tokenizer.encode(t, budget(1 + static_cast<std::int64_t>(a.size())));
        body.insert(body.end(), a.begin(), a.end());
        body.insert(body.end(), b.begin(), b.end());
    }
    // Looked up before the markers, so a missing <|speech_0|> is the first one reported.
    const std::int64_t base = special("<|speech_0|>");
    std::vector<std::int64_t> ids{special("<|TEXT_PROMPT_START|>")};
    ids.insert(ids.end(), body.begin(), body.end());
    ids.push_back(special("<|TEXT_PROMPT_END|>"));
    ids.push_back(special("<|SPEECH_GENERATION_START|>"));
    for (const std::int64_t code : reference.codes) {
        // Codes are checked on decoding; a reference built in code is checked here, never narrowed or overflowed.
        if (code < 0 || code >= C::codebookSize || base > std::numeric_limits<int32_t>::max() - code)
            throw PromptError::missingSpecialToken("<|speech_" + std::to_string(code) + "|>");
        ids.push_back(base + code);
    }
    // The final length check catches prompts that stopped encoding early, reporting the count
    // found so far.
    if (static_cast<std::int64_t>(ids.size()) > C::prefillLength)
        throw PromptError::promptTooLong(static_cast<std::int64_t>(ids.size()), C::prefillLength);
    return ids;
}

// Keeps only ids within [base, base + 65536) and subtracts base, so text and marker ids are
// dropped; with base 1000, id 1005 gives code 5.
std::vector<std::int64_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<std::int64_t>& ids) {
    const auto base = tokenizer.special("<|speech_0|>");
    if (!base) throw PromptError::missingSpecialToken("<|speech_0|>");
    std::vector<std::int64_t> codes;
    for (const std::int64_t id : ids) {
        const std::int64_t d = id - *base;
        if (d >= 0 && d < C::codebookSize) codes.push_back(d);
    }
    return codes;
}

}  // namespace sonavex::NeuTtsPrompt
