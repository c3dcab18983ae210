// Shared synthesis types and errors, and the lexicon asset cache.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/tts/frontend/LexiconAssetCache.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/frontend/TtsTypes.hpp"

namespace {

using namespace sonavex;
namespace fs = std::filesystem;
using platform::MLComputeUnits;

// Command-line spellings ignore case ("ALL-ANE", "GPU", "M5") and accept several aliases per
// preset. Underscores, inner spaces, a leading blank, the raw value "allAne" and the empty string
// are refused.
TEST(TtsComputeUnitPreset, CommandLineSpellings) {
    using P = TtsComputeUnitPreset;
    const std::pair<const char*, std::optional<P>> cases[] = {
        {"default", P::default_},   {"all-ane", P::allAne},        {"ALL-ANE", P::allAne},
        {"ane", P::allAne},         {"Neural-Engine", P::allAne},  {"cpu-and-gpu", P::cpuAndGpu},
        {"cpuandgpu", P::cpuAndGpu}, {"GPU", P::cpuAndGpu},        {"cpu-only", P::cpuOnly},
        {"cpu", P::cpuOnly},        {"cpuonly", P::cpuOnly},       {"ane-tail-gpu", P::aneTailGpu},
        {"anetailgpu", P::aneTailGpu}, {"m5", P::aneTailGpu},      {"M5", P::aneTailGpu},
        {"all_ane", std::nullopt},  {"neural engine", std::nullopt}, {"", std::nullopt},
        {"allAne", std::nullopt},   {" cpu", std::nullopt},
    };
    for (const auto& [spelling, expected] : cases) {
        EXPECT_EQ(P::fromCliValue(spelling), expected) << spelling;
    }
    // Each preset's own cliValue parses back to that preset.
    for (P p : P::allCases()) EXPECT_EQ(P::fromCliValue(p.cliValue()), p) << p.cliValue();
}

// Raw values are separate from command-line spellings and are matched exactly. "allAne" is
// accepted, while "all-ane" and "ALLANE" are not.
TEST(TtsComputeUnitPreset, RawValuesAndUniformUnits) {
    using P = TtsComputeUnitPreset;
    EXPECT_EQ(P::fromRawValue("allAne"), P::allAne);
    EXPECT_FALSE(P::fromRawValue("all-ane").has_value());
    EXPECT_FALSE(P::fromRawValue("ALLANE").has_value());
    EXPECT_EQ(P::fromRawValue("default"), P::default_);
    // default_ and aneTailGpu have no single compute-unit setting. The other three presets each
    // map to one value.
    const std::pair<P, std::optional<MLComputeUnits>> units[] = {
        {P::default_, std::nullopt},
        {P::allAne, MLComputeUnits::cpuAndNeuralEngine},
        {P::cpuAndGpu, MLComputeUnits::cpuAndGPU},
        {P::cpuOnly, MLComputeUnits::cpuOnly},
        {P::aneTailGpu, std::nullopt},
    };
    for (const auto& [preset, expected] : units) EXPECT_EQ(preset.uniformUnits(), expected) << preset.rawValue();
    EXPECT_EQ(TtsConstants::recommendedVoice, "af_heart");
}

// ensure returns XDG_CACHE_HOME/sonavex, creating any missing parents ("nested/cache" does not
// exist beforehand). A second call returns the same path.
TEST(TtsCacheDirectory, EnsureCreatesOnceAndReturnsTheSameFolder) {
    platform::fs::TemporaryDirectory tmp("tts-cache");
    platform::env::ScopedEnv cache("XDG_CACHE_HOME", (tmp.path() / "nested" / "cache").string());
    const fs::path expected = tmp.path() / "nested" / "cache" / "sonavex";
    EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(TtsCacheDirectory::ensure(), expected);
    // The engines' model folder: made below it, or a given folder as it is (not created).
    EXPECT_EQ(TtsCacheDirectory::modelsRoot(), expected / "Models");
    EXPECT_TRUE(fs::is_directory(expected / "Models"));
    // A folder passed in is returned as given, and nothing is created for it.
    EXPECT_EQ(TtsCacheDirectory::modelsRoot(tmp.path() / "mine"), tmp.path() / "mine");
    EXPECT_FALSE(fs::exists(tmp.path() / "mine"));

    // An entry that is not a folder is taken as present.
    platform::env::ScopedEnv other("XDG_CACHE_HOME", tmp.path().string());
    // A plain file named "sonavex" takes the folder's place, and ensure returns its path without
    // raising an error.
    platform::fs::writeFile(tmp.path() / "sonavex", "not a folder");
    EXPECT_EQ(TtsCacheDirectory::ensure(), tmp.path() / "sonavex");

    // A folder that cannot be made passes the file system's error on.
    platform::env::ScopedEnv blocked("XDG_CACHE_HOME", (tmp.path() / "sonavex" / "below-a-file").string());
    // A path below a regular file cannot be created, so the file-system exception reaches the
    // caller.
    EXPECT_THROW(TtsCacheDirectory::ensure(), std::exception);
}

TEST(SynthesisErrors, DescriptionTexts) {
    // Each factory formats its arguments into a fixed sentence. When voiceNotFound gets an empty
    // list, the text ends with "Available: " and its trailing blank. phonemeSequenceTooLong always
    // states the limit as 510.
    const std::pair<Error, std::string> cases[] = {
        {TTSError::downloadFailed("timeout"), "Download failed: timeout"},
        {TTSError::corruptedModel("Voice"), "Model Voice is corrupted"},
        {TTSError::modelNotFound("Voice"), "Model Voice not found"},
        {TTSError::processingFailed("bad"), "Processing failed: bad"},
        {VudiriDarError::modelNotLoaded("Albert"), "VudiriDar model 'Albert' not loaded. Call initialize() first."},
        {VudiriDarError::downloadFailed("x"), "VudiriDar download failed: x"},
        {VudiriDarError::vocabMissing("/m/vocab.json"), "VudiriDar vocab.json not found at /m/vocab.json."},
        {VudiriDarError::vocabParseFailed("/m/vocab.json", "not an object"),
         "VudiriDar vocab.json at /m/vocab.json is malformed: not an object"},
        {VudiriDarError::voicePackMissing("/m/af.bin"), "VudiriDar voice pack not found at /m/af.bin."},
        {VudiriDarError::voiceNotFound("zz", VudiriDarVariant::mandarin, {"zf_001", "zm_002"}),
         "VudiriDar voice 'zz' is not available for the mandarin variant. Available: zf_001, zm_002"},
        {VudiriDarError::voiceNotFound("zz", VudiriDarVariant::japanese, {}),
         "VudiriDar voice 'zz' is not available for the japanese variant. Available: "},
        {VudiriDarError::invalidVoicePack("short"), "VudiriDar voice pack is invalid: short"},
        {VudiriDarError::phonemeSequenceTooLong(600), "VudiriDar phoneme sequence has 600 characters (max 510)."},
        {VudiriDarError::inputProcessingFailed("x"), "VudiriDar input processing failed: x"},
        {VudiriDarError::acousticFramesExceedCap(2400, 2000),
         "VudiriDar PostAlbert produced T_a=2400 frames > MAX_FRAMES=2000. Chunk the input."},
        {VudiriDarError::unexpectedOutputShape("Noise", "[1, 2]", "[3]"),
         "VudiriDar stage 'Noise' returned unexpected shape (expected [1, 2], got [3])."},
        {VudiriDarError::nonFiniteModelOutput("Vocoder", "audio"),
         "VudiriDar stage 'Vocoder' returned non-finite values in 'audio'. The model runtime mis-executed the model."},
        {VudiriDarError::audioConversionFailed("x"), "VudiriDar audio conversion failed: x"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.description(), text);
        // what() gives the same text as description().
        EXPECT_STREQ(error.what(), text.c_str());
    }
    // audioConversionFailed reports code 13.
    EXPECT_EQ(VudiriDarError::audioConversionFailed("x").code(), 13);
}

TEST(SynthesisErrors, PredictionFailedKeepsTheStageError) {
    // The stage error is kept as an exception_ptr. The description appends the cause's message,
    // and underlying() returns the same pointer.
    auto cause = std::make_exception_ptr(platform::Error("kernel exploded"));
    auto error = VudiriDarError::predictionFailed("Albert", cause);
    EXPECT_EQ(error.description(), "VudiriDar stage 'Albert' failed: kernel exploded");
    EXPECT_EQ(error.underlying(), cause);
    EXPECT_EQ(error.kind(), VudiriDarError::Kind::predictionFailed);
}

TEST(VudiriDarVariant, RawValuesAreExact) {
    EXPECT_EQ(VudiriDarVariant::fromRawValue("english"), VudiriDarVariant::english);
    EXPECT_EQ(VudiriDarVariant::fromRawValue("japanese"), VudiriDarVariant::japanese);
    EXPECT_FALSE(VudiriDarVariant::fromRawValue("English").has_value());
    EXPECT_FALSE(VudiriDarVariant::fromRawValue("").has_value());
    // allCases() has a fixed order, with mandarin at index 1.
    EXPECT_EQ(VudiriDarVariant::allCases()[1].rawValue(), "mandarin");
}

// write puts the JSON under the cache's file name in a fresh temporary folder. loadError returns
// the description of the processingFailed error, or "" when ensureLoaded does not throw. The
// allowed set has four tokens.
class LexiconCacheTest : public ::testing::Test {
protected:
    void write(const std::string& json) { platform::fs::writeFile(dir.path() / LexiconAssetCache::fileName, json); }
    std::string loadError(const std::set<std::string>& allowed) {
        try {
            cache.ensureLoaded(dir.path(), allowed);
        } catch (const TTSError& e) {
            EXPECT_EQ(e.kind(), TTSError::Kind::processingFailed);
            return e.description();
        }
        return "";
    }

    platform::fs::TemporaryDirectory dir{"tts-lexicon"};
    LexiconAssetCache cache;
    const std::set<std::string> allowed{"h", "ə", "l", "O"};
};

// Tokens outside the allowed set are dropped and the rest keep their order, so "hello" keeps h ə l
// O without x. "zzz" loses every token but keeps its key. The unknown key "extra" is ignored.
TEST_F(LexiconCacheTest, FiltersTokensAndLoadsOnce) {
    write(R"({"lower": {"hello": ["h", "ə", "x", "l", "O"], "zzz": ["x", "y"]},
              "caseSensitive": {"US": ["j", "u", "ɛ", "s"], "Hello": ["h"]}, "extra": 1})");
    cache.ensureLoaded(dir.path(), allowed);
    auto lex = cache.lexicons();
    EXPECT_EQ(lex.word.at("hello"), (std::vector<std::string>{"h", "ə", "l", "O"}));
    EXPECT_TRUE(lex.word.at("zzz").empty());  // kept with an empty list
    EXPECT_TRUE(lex.caseSensitive.at("US").empty());
    EXPECT_EQ(lex.caseSensitive.at("Hello"), (std::vector<std::string>{"h"}));
    EXPECT_TRUE(cache.isLoaded());

    // Loaded with a non-empty case-sensitive table: the file is not touched again.
    fs::remove(dir.path() / LexiconAssetCache::fileName);
    EXPECT_NO_THROW(cache.ensureLoaded(dir.path(), allowed));
    EXPECT_EQ(cache.lexicons().word.size(), 2u);
}

// With an empty case-sensitive table, each call reads the file again and replaces the contents
// wholesale: "hello" is gone after the second file.
TEST_F(LexiconCacheTest, EmptyCaseSensitiveTableIsReadAgainOnEveryCall) {
    write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    cache.ensureLoaded(dir.path(), allowed);
    EXPECT_TRUE(cache.isLoaded());
    write(R"({"lower": {"world": ["l"]}, "caseSensitive": {}})");
    cache.ensureLoaded(dir.path(), allowed);
    EXPECT_EQ(cache.lexicons().word.count("world"), 1u);
    EXPECT_EQ(cache.lexicons().word.count("hello"), 0u);
    fs::remove(dir.path() / LexiconAssetCache::fileName);
    EXPECT_EQ(loadError(allowed), "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
    EXPECT_TRUE(cache.isLoaded());  // a missing file leaves the state as it was
}

// An empty allowed set still loads: every entry is kept with an empty list. The "no entries"
// failure is therefore about keys, not tokens.
TEST_F(LexiconCacheTest, EmptyAllowedSetLoadsWithEmptyLists) {
    write(R"({"lower": {"hello": ["h", "ə"]}, "caseSensitive": {"A": ["ə"]}})");
    cache.ensureLoaded(dir.path(), {});
    EXPECT_TRUE(cache.lexicons().word.at("hello").empty());
}

TEST_F(LexiconCacheTest, Failures) {
    // Before any file exists, the load fails and the cache reports itself as not loaded.
    EXPECT_EQ(loadError(allowed), "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
    EXPECT_FALSE(cache.isLoaded());

    // An empty "lower" table fails even with case-sensitive entries, and leaves a loaded state alone.
    write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    cache.ensureLoaded(dir.path(), allowed);
    write(R"({"lower": {}, "caseSensitive": {"A": ["h"]}})");
    EXPECT_EQ(loadError(allowed), "Processing failed: us_lexicon_cache.json had no entries within the allowed token set");
    EXPECT_TRUE(cache.isLoaded());
    EXPECT_EQ(cache.lexicons().word.count("hello"), 1u);

    // A payload that does not decode clears the state.
    const std::string invalid[] = {
        R"({"lower": {"hello": ["h"]}})",
        R"({"lower": {"hello": "h"}, "caseSensitive": {}})",
        R"({"lower": [], "caseSensitive": {}})",
        R"([1, 2])",
        R"({"lower": {"hello": [1]}, "caseSensitive": {}})",
        "not json",
    };
    write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    for (const auto& payload : invalid) {
        // Each round first restores a loaded state, which shows that the failed decode below is
        // what clears it.
        cache.ensureLoaded(dir.path(), allowed);  // refresh: "caseSensitive" was empty, so each call reads again
        write(payload);
        const std::string message = loadError(allowed);
        EXPECT_EQ(message.rfind("Processing failed: Failed to load lexicon cache: ", 0), 0u) << payload << ": " << message;
        EXPECT_FALSE(cache.isLoaded()) << payload;
        EXPECT_TRUE(cache.lexicons().word.empty()) << payload;
        // The valid file is put back so the next round's refresh succeeds.
        write(R"({"lower": {"hello": ["h"]}, "caseSensitive": {}})");
    }
}

}  // namespace
