// StyleTTS2 constants, error texts and the symbol table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sonavex/tts/styletts2/StyleTTS2Constants.hpp"
#include "Sonavex/tts/styletts2/StyleTTS2TextCleaner.hpp"

using namespace sonavex;

// Each factory sets the kind, a fixed description text, and a code equal to the kind's integer
// value.
TEST(StyleTTS2Errors, DescriptionsAndPayloads) {
    struct Case {
        StyleTTS2Error error;
        StyleTTS2Error::Kind kind;
        std::string text;
    };
    // The payload checks after the loop rely on this order: index 4 is `textTooLong` and index 8
    // is `invalidTensorShape`. Reordering the list breaks them.
    const std::vector<Case> cases{
        {StyleTTS2Error::modelFileNotFound("a.mlmodelc"), StyleTTS2Error::Kind::modelFileNotFound,
         "StyleTTS2 model file not found: a.mlmodelc"},
        {StyleTTS2Error::corruptedModel("b", "bad magic"), StyleTTS2Error::Kind::corruptedModel,
         "StyleTTS2 model appears corrupted: b (bad magic)"},
        {StyleTTS2Error::downloadFailed("offline"), StyleTTS2Error::Kind::downloadFailed,
         "StyleTTS2 download failed: offline"},
        {StyleTTS2Error::unsupportedReferenceAudio("empty"), StyleTTS2Error::Kind::unsupportedReferenceAudio,
         "StyleTTS2 reference audio could not be loaded: empty"},
        {StyleTTS2Error::textTooLong(300, 256), StyleTTS2Error::Kind::textTooLong,
         "Text produced 300 tokens; StyleTTS2 max bucket holds 256."},
        {StyleTTS2Error::noBucketAvailable(257), StyleTTS2Error::Kind::noBucketAvailable,
         "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256)."},
        {StyleTTS2Error::phonemizationFailed("g2p"), StyleTTS2Error::Kind::phonemizationFailed,
         "StyleTTS2 phonemization failed: g2p"},
        {StyleTTS2Error::inferenceFailed("decoder", "boom"), StyleTTS2Error::Kind::inferenceFailed,
         "StyleTTS2 decoder inference failed: boom"},
        {StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", "[2, 3]"),
         StyleTTS2Error::Kind::invalidTensorShape,
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [2, 3]"},
        {StyleTTS2Error::notInitialized(), StyleTTS2Error::Kind::notInitialized,
         "StyleTTS2 manager has not been initialized. Call initialize() first."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.text);
        // The numeric code comes straight from the enum value, so renumbering `Kind` changes every
        // code.
        EXPECT_EQ(c.error.code(), static_cast<long>(c.kind));
    }
    EXPECT_EQ(cases[8].error.detail(), "duration_logits");
    EXPECT_EQ(cases[8].error.expected(), "[1, T, C]");
    EXPECT_EQ(cases[8].error.got(), "[2, 3]");
    EXPECT_EQ(cases[4].error.tokenCount(), 300);
    EXPECT_EQ(cases[4].error.maxLength(), 256);
}

// With the leading 0 that `encode` adds when padding, 255 single-id characters make exactly 256
// ids, the size of the largest bucket.
TEST(StyleTTS2Constants, ChunkLimitFollowsTheLargestBucket) {
    EXPECT_EQ(StyleTTS2Constants::maxPhonemeChunkChars, StyleTTS2Constants::bucketTokenSizes.back() - 1);
    EXPECT_EQ(StyleTTS2Constants::maxPhonemeChunkChars, 255);
}

TEST(StyleTTS2TextCleaner, TableLayout) {
    // The vocabulary and the symbol list both hold 177 entries, so every id in 0 to 176 maps to
    // one symbol.
    EXPECT_EQ(StyleTTS2TextCleaner::vocabularySize(), 177);
    EXPECT_EQ(StyleTTS2TextCleaner::ipaLetters().size(), 223u);
    const auto& symbols = StyleTTS2TextCleaner::symbols();
    ASSERT_EQ(symbols.size(), 177u);
    // Index 174 is a two-code-point string treated as one symbol, separate from the plain
    // apostrophe at 175.
    EXPECT_EQ(symbols[174], "'\xCC\xA9");  // apostrophe + U+0329, one character
    EXPECT_EQ(symbols[175], "'");
    EXPECT_EQ(StyleTTS2TextCleaner::dictionary().size(), 177u);
}

TEST(StyleTTS2TextCleaner, EncodesCharactersUnderCanonicalEquivalence) {
    struct Case {
        const char* text;
        bool pad;
        std::vector<int32_t> ids;
    };
    // Padding prepends 0 even for empty text. Capitals and lower case have separate ids. Composed
    // and decomposed ç both give 78. Characters with no symbol, such as digits, '-', parentheses
    // and the nasalised schwa (including its base), are dropped. Latin g and IPA ɡ stay distinct.
    const std::vector<Case> cases{
        {"", true, {0}},
        {"", false, {}},
        {"ab", true, {0, 43, 44}},
        {"AZz ", false, {17, 42, 68, 16}},
        {"\xC9\x91\xC9\x99\xCB\x88\xCB\x8C\xCB\x90\xE1\xB5\xBB", false, {69, 83, 156, 157, 158, 176}},
        {"'", false, {175}},
        {"'\xCC\xA9", false, {174}},                // apostrophe + combining vertical line below
        {"c\xCC\xA7", false, {78}},                 // decomposed ç
        {"\xC3\xA7", false, {78}},                  // composed ç
        {"a\xC9\x99\xCC\x83" "b", false, {43, 44}},  // nasalised schwa is one unknown character: dropped whole
        {"a1-(b)", false, {43, 44}},
        {"g\xC9\xA1", false, {49, 92}},             // Latin g and IPA ɡ
        {"\xE2\x80\x94\xE2\x80\xA6\xE2\x80\x9C\xE2\x80\x9D", false, {9, 10, 14, 15}},
    };
    for (const auto& c : cases) EXPECT_EQ(StyleTTS2TextCleaner::encode(c.text, c.pad), c.ids) << c.text;
}
