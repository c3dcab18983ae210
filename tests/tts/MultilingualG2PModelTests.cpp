// The byte-level multilingual grapheme-to-phoneme model over scripted bundles in a temporary cache. The model is one
// process-wide instance that stays loaded once a load succeeds: the first test walks the unloaded states.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/tts/frontend/MultilingualG2PModel.hpp"
#include "tests/support/tts/G2PScriptedModels.hpp"

namespace {

using namespace sonavex;
using namespace sonavex::testsupport;
namespace fs = std::filesystem;
using platform::env::ScopedEnv;
using Language = MultilingualG2PLanguage;
using Phonemes = std::optional<std::vector<std::string>>;

// Each byte of the UTF-8 text becomes its value plus 3, which keeps ids 0 to 2 out of the byte
// range. The script uses 0 as start and 1 as end, and the table treats 2 as "no byte". For
// example, "hi" gives 104+3=107 and 105+3=108. Byte 0xFF gives 258, so 259 and 260 lie above every
// byte id.
std::vector<int64_t> byteIds(const std::string& text) {
    std::vector<int64_t> ids;
    for (unsigned char b : text) ids.push_back(static_cast<int64_t>(b) + 3);
    return ids;
}

// The language prefix goes in front of the word before encoding, so a table entry matches only
// that word in that language (the prefix for American English is "<eng-us>: ").
std::vector<int64_t> encoderIds(Language language, const std::string& word) { return byteIds(language.prefix() + word); }

// The first vector is taken by value, so the function can append to it and return it without
// touching the caller's vector.
std::vector<int64_t> concat(std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A vocabulary of 300 covers every byte id up to 258 plus the extra ids 259 and 260 used below.
// Each table entry maps encoder input ids to the decoder outputs the scripted model replays. The
// entry with a trailing true is the one whose decoding the second test expects to fail.
G2PScript multilingualScript() {
    G2PScript s;
    s.vocabSize = 300;
    s.startToken = 0;
    s.endToken = 1;
    s.logitsType = platform::MLMultiArrayDataType::float32;
    s.paddedLogits = true;
    s.failingEncoderIds = byteIds("!");
    s.table = {
        {encoderIds(Language::americanEnglish, "hi"), byteIds("hə")},
        {encoderIds(Language::french, "a b"), byteIds("a b")},
        {encoderIds(Language::spanish, "é"), byteIds("e")},
        // Start, "no byte" and ids above the byte range are dropped.
        {encoderIds(Language::italian, "x"), concat({0, 2, 259, 260}, byteIds("o"))},
        {encoderIds(Language::hindi, "y"), {}},
        {encoderIds(Language::japanese, "z"), {0xFF + 3}},  // not UTF-8
        {encoderIds(Language::mandarinChinese, "long"), std::vector<int64_t>(130, 'a' + 3)},
        {encoderIds(Language::brazilianPortuguese, "sp"), byteIds(" \t ")},
        {encoderIds(Language::britishEnglish, "nl"), byteIds("a\nb")},
        {encoderIds(Language::americanEnglish, "g"), byteIds("e\u0301n")},
        {encoderIds(Language::americanEnglish, "fail"), byteIds("x"), true},
    };
    return s;
}

// The assets folder mirrors the layout the model searches under XDG_CACHE_HOME, as the load error
// texts in the first test confirm. writeAll can run again to restore a bundle that a test removed.
struct MultilingualFolder {
    platform::fs::TemporaryDirectory root{"tts-mg2p"};
    fs::path cacheHome() const { return root.path() / "cache"; }
    fs::path assets() const { return cacheHome() / "sonavex" / "Models" / "kokoro"; }
    void writeAll() const {
        platform::fs::createDirectories(assets());
        writeMultilingualG2PBundles(assets(), multilingualScript());
    }
};

// A function-local static gives both tests one folder for the whole run, which matches the single
// shared model that keeps whatever it loaded from here.
MultilingualFolder& multilingualFolder() {
    static MultilingualFolder f;
    return f;
}

// The call is run, the error kind is checked, and the description is returned. If nothing is
// thrown, a failure is recorded and "" is returned, so the caller's equality check fails as well.
// Exceptions of other types are not caught.
std::string errorText(const std::function<void()>& call, MultilingualG2PError::Kind kind) {
    try {
        call();
    } catch (const MultilingualG2PError& e) {
        EXPECT_EQ(e.kind(), kind);
        return e.description();
    }
    ADD_FAILURE() << "no MultilingualG2PError thrown";
    return "";
}

// This test must run while the shared model is still unloaded: each block depends on the load
// state the earlier blocks left.
TEST(MultilingualG2PModel, WalksLoadStatesUnderTemporaryCache) {
    auto& model = MultilingualG2PModel::shared();
    ScopedEnv cache("XDG_CACHE_HOME", multilingualFolder().cacheHome().string());
    const std::string prefix = "Failed to load multilingual G2P model: ";
    {
        // With CI unset, a missing encoder bundle comes back as modelLoadFailed, and the message
        // carries the full expected path.
        ScopedEnv ci("CI", std::nullopt);
        EXPECT_EQ(errorText([&] { model.phonemize("hi", Language::americanEnglish); },
                            MultilingualG2PError::Kind::modelLoadFailed),
                  prefix + "MultilingualG2PEncoder.mlmodelc not found at " +
                      (multilingualFolder().assets() / "MultilingualG2PEncoder.mlmodelc").string());
    }
    {
        // With CI set, phonemize gives no result instead of throwing, while ensureModelsAvailable
        // still throws.
        ScopedEnv ci("CI", "1");
        EXPECT_EQ(model.phonemize("hi", Language::americanEnglish), std::nullopt);
        EXPECT_THROW(model.ensureModelsAvailable(), MultilingualG2PError);
    }
    ScopedEnv ci("CI", std::nullopt);
    multilingualFolder().writeAll();
    // Only the decoder is removed, so the encoder is found and the error has to name the decoder's
    // path.
    platform::fs::removeAll(multilingualFolder().assets() / "MultilingualG2PDecoder.mlmodelc");
    EXPECT_EQ(errorText([&] { model.ensureModelsAvailable(); }, MultilingualG2PError::Kind::modelLoadFailed),
              prefix + "MultilingualG2PDecoder.mlmodelc not found at " +
                  (multilingualFolder().assets() / "MultilingualG2PDecoder.mlmodelc").string());

    // All bundles are written again and the records cleared, so the successful load below is
    // checked on its own. From here on the shared model stays loaded.
    multilingualFolder().writeAll();
    clearG2PRecords();
    EXPECT_EQ(model.phonemize("hi", Language::americanEnglish), (Phonemes{{"h", "ə"}}));
    // The streamed front() is evaluated only when the check fails, which means the list is
    // non-empty at that point.
    EXPECT_TRUE(g2pViolations().empty()) << g2pViolations().front();
}

TEST(MultilingualG2PModel, DecodesScriptedWords) {
    ScopedEnv cache("XDG_CACHE_HOME", multilingualFolder().cacheHome().string());
    ScopedEnv ci("CI", std::nullopt);
    // The bundles are written only when they are absent, so this test also works when it runs
    // without the first one.
    if (!fs::exists(multilingualFolder().assets() / "MultilingualG2PDecoder.mlmodelc")) multilingualFolder().writeAll();
    auto& model = MultilingualG2PModel::shared();
    clearG2PRecords();
    struct Case {
        const char* word;
        Language language;
        Phonemes expected;
    };
    // Traced through the table: the Italian output 0, 2, 259, 260, 'o' drops every id except 'o'.
    // An empty Hindi output means the end token comes first, so there is no result. Blanks alone
    // give an empty list rather than no result. A newline stays as its own phoneme. "e" followed
    // by a combining mark stays one phoneme.
    const Case cases[] = {
        {"hi", Language::americanEnglish, Phonemes{{"h", "ə"}}},
        {"a b", Language::french, Phonemes{{"a", "b"}}},
        {"é", Language::spanish, Phonemes{{"e"}}},  // sent as its two UTF-8 bytes
        {"x", Language::italian, Phonemes{{"o"}}},
        {"y", Language::hindi, std::nullopt},     // end token first
        {"z", Language::japanese, std::nullopt},  // invalid UTF-8
        {"sp", Language::brazilianPortuguese, Phonemes{std::vector<std::string>{}}},
        {"nl", Language::britishEnglish, Phonemes{{"a", "\n", "b"}}},
        {"g", Language::americanEnglish, Phonemes{{"e\u0301", "n"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(model.phonemize(c.word, c.language), c.expected) << c.word;
    EXPECT_TRUE(g2pViolations().empty()) << g2pViolations().front();

    clearG2PRecords();
    // The table gives 130 outputs, but decoding stops after 128 steps, so both the phoneme count
    // and the decoder calls come to 128.
    auto capped = model.phonemize("long", Language::mandarinChinese);
    ASSERT_TRUE(capped.has_value());
    EXPECT_EQ(capped->size(), 128u);
    EXPECT_EQ(g2pDecoderCalls(), 128);

    EXPECT_EQ(errorText([&] { model.phonemize("fail", Language::americanEnglish); },
                        MultilingualG2PError::Kind::decoderPredictionFailed),
              "Multilingual G2P decoder prediction failed.");
    EXPECT_EQ(errorText([&] { model.phonemize("!", Language::americanEnglish); },
                        MultilingualG2PError::Kind::encoderPredictionFailed),
              "Multilingual G2P encoder prediction failed.");
}

// Raw values are matched exactly, so "ENG-US" is rejected. In these cases the first letter of a
// voice name picks the language. A lone letter, an empty name, an unknown letter or an upper-case
// name gives none.
TEST(MultilingualG2PLanguage, CodesPrefixesAndKokoroVoices) {
    EXPECT_EQ(Language(Language::americanEnglish).prefix(), "<eng-us>: ");
    EXPECT_EQ(Language(Language::brazilianPortuguese).charsiuCode(), "por-bz");
    EXPECT_EQ(Language::fromRawValue("cmn"), Language::mandarinChinese);
    EXPECT_FALSE(Language::fromRawValue("ENG-US").has_value());
    const std::pair<const char*, std::optional<Language>> voices[] = {
        {"af_heart", Language::americanEnglish}, {"am_adam", Language::americanEnglish},
        {"bm_x", Language::britishEnglish},      {"ef_dora", Language::spanish},
        {"ff_siwis", Language::french},          {"hm_omega", Language::hindi},
        {"if_sara", Language::italian},          {"jf_alpha", Language::japanese},
        {"pm_alex", Language::brazilianPortuguese}, {"zm_x", Language::mandarinChinese},
        {"a", std::nullopt},                     {"", std::nullopt},
        {"xx_voice", std::nullopt},              {"AF_heart", std::nullopt},
    };
    for (const auto& [voice, expected] : voices) EXPECT_EQ(Language::fromKokoroVoice(voice), expected) << voice;
    EXPECT_EQ(Language::allCases().size(), 9u);
}

}  // namespace
