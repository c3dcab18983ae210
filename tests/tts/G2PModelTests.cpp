// The English grapheme-to-phoneme model over scripted encoder and decoder bundles in a temporary cache.
// The model is one process-wide instance that stays loaded once a load succeeds, so the first test walks the
// unloaded states and the later ones use the loaded model.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/tts/frontend/G2PDecoding.hpp"
#include "Sonavex/tts/frontend/G2PModel.hpp"
#include "tests/support/tts/G2PScriptedModels.hpp"

namespace {

using namespace sonavex;
using namespace sonavex::testsupport;
namespace fs = std::filesystem;
using platform::env::ScopedEnv;
using Tokens = std::optional<std::vector<std::string>>;
using Kind = G2PModel::G2PModelError::Kind;

// Vocabulary: one-character keys are used, "ab" never matches; "007" reads as id 7, "x1" is skipped.
const char* vocabJson = R"({
  "grapheme_to_id": {"c": 5, "a": 6, "t": 7, "é": 8, "ab": 9},
  "id_to_phoneme": {"10": "k", "11": "æ", "12": "t", "007": "ɪ", "x1": "skip", "4": "ʊ"},
  "bos_token_id": 1, "eos_token_id": 2, "unk_token_id": 3, "comment": "ignored"})";

// Each table row maps an encoder input (start id 1, grapheme ids, end id 2) to the ids the
// scripted decoder emits. A third value of true makes that row's decoder fail. Any encoder input
// holding id 8, the id of é, makes the encoder fail. The logits are float16 over a vocabulary of
// 32 with paddedLogits set.
G2PScript englishScript() {
    G2PScript s;
    s.vocabSize = 32;
    s.startToken = 1;
    s.endToken = 2;
    s.logitsType = platform::MLMultiArrayDataType::float16;
    s.paddedLogits = true;
    s.failingEncoderIds = {8};
    s.table = {
        {{1, 5, 6, 7, 2}, {10, 11, 12}},              // cat
        {{1, 3, 6, 7, 2}, {12}},                      // Cat: no case folding, C is unknown
        {{1, 6, 2}, {0, 1, 3, 10, 13, 7}},            // a: 0, start, unknown and unmapped ids are dropped
        {{1, 7, 2}, {}},                              // t: the end token comes first
        {{1, 7, 7, 2}, std::vector<int64_t>(70, 10)}, // tt: longer than the step cap
        {{1, 3, 3, 2}, {4}},                          // zz: every character unknown
        {{1, 2}, {11}},                               // the empty word
        {{1, 6, 3, 2}, {12}},                         // ab: the two-character key never matches
        {{1, 5, 2}, {10}, true},                      // c: the decoder fails
    };
    return s;
}

// XDG_CACHE_HOME is pointed at cacheHome(), and the error paths in the first test show the model
// looking under sonavex/Models/kokoro there. writeAll() makes that folder and writes the
// vocabulary and both scripted bundles into it.
struct G2PFixtureFolder {
    platform::fs::TemporaryDirectory root{"tts-g2p"};
    fs::path cacheHome() const { return root.path() / "cache"; }
    fs::path assets() const { return cacheHome() / "sonavex" / "Models" / "kokoro"; }
    void writeAll() const {
        platform::fs::createDirectories(assets());
        platform::fs::writeFile(assets() / "g2p_vocab.json", vocabJson);
        writeEnglishG2PBundles(assets(), englishScript());
    }
};

// One folder serves the whole process: it is made on first use and kept for the later tests, just
// as the shared model stays loaded across them.
G2PFixtureFolder& folder() {
    static G2PFixtureFolder f;
    return f;
}

// Returns the G2PModelError that call throws; any other exception propagates. When nothing is
// thrown, the test is marked failed and an encoderPredictionFailed error is returned only so the
// function has a value.
template <class Call>
G2PModel::G2PModelError expectG2PError(Call call) {
    try {
        call();
    } catch (const G2PModel::G2PModelError& e) {
        return e;
    }
    ADD_FAILURE() << "no G2PModelError thrown";
    return G2PModel::G2PModelError::encoderPredictionFailed();
}

// Every failure state below needs the shared instance not yet loaded, so no earlier test in the
// process may have loaded it.
TEST(G2PModel, WalksLoadStatesUnderTemporaryCache) {
    auto& model = G2PModel::shared();
    ScopedEnv cache("XDG_CACHE_HOME", folder().cacheHome().string());
    const fs::path vocabPath = folder().assets() / "g2p_vocab.json";
    {
        // With CI unset, a missing vocabulary is an error that names the path where it was
        // expected.
        ScopedEnv ci("CI", std::nullopt);
        auto e = expectG2PError([&] { model.phonemize("cat"); });
        EXPECT_EQ(e.kind(), Kind::vocabLoadFailed);
        EXPECT_EQ(e.description(), "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " + vocabPath.string());
    }
    {
        // With CI set, phonemize gives no tokens instead of throwing, while an explicit
        // ensureModelsAvailable still throws.
        ScopedEnv ci("CI", "1");
        EXPECT_EQ(model.phonemize("cat"), std::nullopt);
        EXPECT_THROW(model.ensureModelsAvailable(), G2PModel::G2PModelError);
    }
    ScopedEnv ci("CI", std::nullopt);
    // Only the cache root and the asset folder the test makes exist: the model wrote nothing else.
    EXPECT_TRUE(fs::is_directory(folder().cacheHome() / "sonavex"));
    EXPECT_FALSE(fs::exists(folder().cacheHome() / "sonavex" / "Models"));

    // Each malformed shape is written in turn to the same path, and every one must give the same
    // structure message. The shapes are: ids outside 32 bits, an eos id below the int32 range, a
    // string id, a non-string phoneme, a missing grapheme_to_id, and a top-level array.
    platform::fs::createDirectories(folder().assets());
    const char* invalid[] = {
        R"({"grapheme_to_id": {"a": 4294967296}, "id_to_phoneme": {}})",  // id beyond 32 bits
        R"({"grapheme_to_id": {"a": 1}, "id_to_phoneme": {"4294967296": "x"}})",
        R"({"grapheme_to_id": {"a": 1}, "id_to_phoneme": {}, "eos_token_id": -2147483649})",
        R"({"grapheme_to_id": {"a": "1"}, "id_to_phoneme": {}})",
        R"({"grapheme_to_id": {"a": 1}, "id_to_phoneme": {"1": 5}})",
        R"({"id_to_phoneme": {}})",
        R"([1, 2])",
    };
    for (const char* vocab : invalid) {
        platform::fs::writeFile(vocabPath, vocab);
        auto e = expectG2PError([&] { model.phonemize("cat"); });
        EXPECT_EQ(e.description(), "Failed to load G2P g2p_vocab.json: invalid JSON structure") << vocab;
    }
    // Text that is not JSON fails in the parser and surfaces as platform::Error, not as a
    // G2PModelError.
    platform::fs::writeFile(vocabPath, "{not json");
    EXPECT_THROW(model.phonemize("cat"), platform::Error);

    platform::fs::writeFile(vocabPath, vocabJson);
    // Now the vocabulary loads, so a failed load is tried again on the next call. The bundles are
    // still absent, so the error names the encoder path.
    auto missing = expectG2PError([&] { model.ensureModelsAvailable(); });
    EXPECT_EQ(missing.kind(), Kind::modelLoadFailed);
    EXPECT_EQ(missing.description(), "Failed to load G2P model: G2PEncoder.mlmodelc not found at " +
                                         (folder().assets() / "G2PEncoder.mlmodelc").string());

    // With both bundles written, the same shared instance loads. clearG2PRecords empties the
    // scripted models' records so the violation check covers only this call.
    folder().writeAll();
    clearG2PRecords();
    EXPECT_EQ(model.phonemize("cat"), (Tokens{{"k", "æ", "t"}}));
    // The message operand is evaluated only when the expectation fails, so front() is never read
    // from an empty list.
    EXPECT_TRUE(g2pViolations().empty()) << g2pViolations().front();
}

TEST(G2PModel, DecodesScriptedWords) {
    ScopedEnv cache("XDG_CACHE_HOME", folder().cacheHome().string());
    ScopedEnv ci("CI", std::nullopt);
    // Writes the bundles when this test runs without the first one, for example under a filter.
    if (!fs::exists(folder().assets() / "G2PDecoder.mlmodelc")) folder().writeAll();
    auto& model = G2PModel::shared();
    model.ensureModelsAvailable();
    clearG2PRecords();
    // Trace of "a": input 1,6,2 scripts 0,1,3,10,13,7. The model drops 0, the start id 1, the
    // unknown id 3 and the unmapped 13; 10 reads k, and 7 reads ɪ through the "007" key. "t" gets
    // the end token first and so yields no tokens at all.
    const std::pair<const char*, Tokens> cases[] = {
        {"cat", Tokens{{"k", "æ", "t"}}},
        {"Cat", Tokens{{"t"}}},
        {"a", Tokens{{"k", "ɪ"}}},
        {"t", std::nullopt},
        {"zz", Tokens{{"ʊ"}}},
        {"", Tokens{{"æ"}}},
        {"ab", Tokens{{"t"}}},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(model.phonemize(word), expected) << '"' << word << '"';
    EXPECT_TRUE(g2pViolations().empty()) << g2pViolations().front();
}

TEST(G2PModel, StopsAfterSixtyFourSteps) {
    ScopedEnv cache("XDG_CACHE_HOME", folder().cacheHome().string());
    ScopedEnv ci("CI", std::nullopt);
    if (!fs::exists(folder().assets() / "G2PDecoder.mlmodelc")) folder().writeAll();
    clearG2PRecords();
    // The script emits 70 copies of id 10 and no end token. Decoding stops after 64 steps, one
    // decoder call each, and still returns those 64 tokens.
    auto tokens = G2PModel::shared().phonemize("tt");
    ASSERT_TRUE(tokens.has_value());
    EXPECT_EQ(tokens->size(), 64u);
    EXPECT_EQ(g2pDecoderCalls(), 64);
    EXPECT_TRUE(g2pViolations().empty()) << g2pViolations().front();
}

TEST(G2PModel, PredictionFailures) {
    ScopedEnv cache("XDG_CACHE_HOME", folder().cacheHome().string());
    ScopedEnv ci("CI", std::nullopt);
    if (!fs::exists(folder().assets() / "G2PDecoder.mlmodelc")) folder().writeAll();
    auto& model = G2PModel::shared();
    // Without ensureModelsAvailable, phonemize loads the model itself. "c" encodes and then
    // reaches the failing decoder row; "é" maps to id 8, which fails in the encoder.
    auto decoder = expectG2PError([&] { model.phonemize("c"); });
    EXPECT_EQ(decoder.kind(), Kind::decoderPredictionFailed);
    EXPECT_EQ(decoder.description(), "G2P decoder prediction failed.");
    auto encoder = expectG2PError([&] { model.phonemize("é"); });
    EXPECT_EQ(encoder.kind(), Kind::encoderPredictionFailed);
    EXPECT_EQ(encoder.description(), "G2P encoder prediction failed.");
}

TEST(G2PDecoding, GreedyIndexReadsAnyElementTypeThroughStrides) {
    using DT = platform::MLMultiArrayDataType;
    for (DT type : {DT::float16, DT::float32, DT::float64, DT::int32}) {
        // Rows padded to 6 elements; position 1 holds a tie between indices 1 and 3 and a NaN at 0 for float types.
        auto logits = platform::MLMultiArray::make({1, 2, 6}, type);
        // A view over logits' data pointer with shape {1,2,4} and strides {12,6,1}. It sees the
        // first four elements of each six-element row and skips the two padding 99s, which would
        // win if they were read.
        auto view = platform::MLMultiArray::make(logits->dataPointer(), {1, 2, 4}, type, {12, 6, 1});
        const double values[2][6] = {{9, 0, 0, 0, 99, 99}, {-1, 5, 2, 5, 99, 99}};
        for (int p = 0; p < 2; ++p) {
            for (int v = 0; v < 6; ++v) logits->set({0, p, v}, values[p][v]);
        }
        if (type != DT::int32) view->set({0, 1, 0}, std::nan(""));
        // Position 0 holds 9,0,0,0 and gives 0. Position 1 holds NaN,5,2,5 (‑1,5,2,5 for int32)
        // and gives 1: the NaN never wins, and a tie keeps the lower index.
        EXPECT_EQ(g2p::greedyIndex(*view, 0), 0) << platform::dataTypeName(type);
        EXPECT_EQ(g2p::greedyIndex(*view, 1), 1) << platform::dataTypeName(type);
        // The second dimension has only positions 0 and 1.
        EXPECT_THROW(g2p::greedyIndex(*view, 2), std::out_of_range);
    }
    // An empty vocabulary dimension gives index 0 rather than throwing.
    auto empty = platform::MLMultiArray::make({1, 1, 0}, DT::float32);
    EXPECT_EQ(g2p::greedyIndex(*empty, 0), 0);
}

}  // namespace
