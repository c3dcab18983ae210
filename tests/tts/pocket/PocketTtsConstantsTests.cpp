// PocketTTS constants, languages and errors; the constants folder reader and the safetensors voice reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "Platform/system/Files.hpp"
#include "Sonavex/tts/pocket/PocketTtsConstants.hpp"
#include "Sonavex/tts/pocket/PocketTtsConstantsLoader.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/pockettts/SyntheticPocketTts.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using testing::caughtError;
using testsupport::floatBytes;
using testsupport::int64Bytes;
using LoadError = PocketTtsConstantsLoader::LoadError;

// Raw values must match exactly and in lower case; "french" is not a case, because the only French
// language is french24L.
TEST(PocketTtsConstants, LanguagesAndPlacementsByRawValue) {
    EXPECT_EQ(PocketTtsLanguage::allCases().size(), 10u);
    EXPECT_EQ(PocketTtsLanguage::fromRawValue("french_24l"), PocketTtsLanguage(PocketTtsLanguage::french24L));
    EXPECT_EQ(PocketTtsLanguage::fromRawValue("french"), std::nullopt);
    EXPECT_EQ(PocketTtsLanguage::fromRawValue("English"), std::nullopt);
    EXPECT_EQ(PocketTtsLanguage(PocketTtsLanguage::spanish24L).transformerLayers(), 24);
    EXPECT_EQ(PocketTtsLanguage(PocketTtsLanguage::german).transformerLayers(), 6);
    EXPECT_EQ(PocketTtsLanguage(PocketTtsLanguage::english).repoSubdirectory(), "v2.1/english");
    // Checks every case: the repo folder is "v2.1/" plus the raw value, the layer count is 24 only
    // for raw values ending in "_24l", and only french24L is French.
    for (PocketTtsLanguage language : PocketTtsLanguage::allCases()) {
        EXPECT_EQ(language.repoSubdirectory(), "v2.1/" + std::string(language.rawValue()));
        EXPECT_EQ(language.transformerLayers(), std::string(language.rawValue()).ends_with("_24l") ? 24 : 6);
        EXPECT_EQ(language.isFrench(), language == PocketTtsLanguage::french24L);
    }
    // Placement raw values are hyphenated, so the camel-case case name does not parse.
    EXPECT_EQ(PocketTtsModelPlacement::fromRawValue("ane-state"),
              PocketTtsModelPlacement(PocketTtsModelPlacement::aneState));
    EXPECT_EQ(PocketTtsModelPlacement::fromRawValue("aneState"), std::nullopt);
    EXPECT_EQ(PocketTtsConstants::kvCacheMaxLen, 512);
    EXPECT_EQ(PocketTtsConstants::maxTokensPerChunk, 512);
    // Two seconds of samples fill exactly 25 frames, so frames run at 12.5 per second.
    EXPECT_EQ(PocketTtsConstants::audioSampleRate * 2, PocketTtsConstants::samplesPerFrame * 25);
}

// Every generation path ends speech by the same rule; a logit of exactly the threshold does not end it.
TEST(PocketTtsConstants, EndOfSpeechRule) {
    // The rule is a strict "greater than −4": the next float above −4 ends speech, while −4
    // itself, anything below it, −infinity and NaN do not.
    const struct {
        float logit;
        bool ends;
    } rows[] = {
        {-4.0f, false},
        {std::nextafter(-4.0f, 0.0f), true},
        {std::nextafter(-4.0f, -5.0f), false},
        {3.0f, true},
        {std::numeric_limits<float>::infinity(), true},
        {-std::numeric_limits<float>::infinity(), false},
        {std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const auto& row : rows) EXPECT_EQ(PocketTtsConstants::isEndOfSpeech(row.logit), row.ends) << row.logit;
}

TEST(PocketTtsConstants, ErrorDescriptions) {
    EXPECT_EQ(PocketTTSError::modelNotFound("PocketTTS constants not loaded").errorDescription(),
              "Model PocketTTS constants not loaded not found");
    // An empty name is put in as it stands, which leaves two spaces in the message.
    EXPECT_EQ(PocketTTSError::modelNotFound("").errorDescription(), "Model  not found");
    EXPECT_EQ(PocketTTSError::downloadFailed("x").errorDescription(), "Download failed: x");
    EXPECT_EQ(PocketTTSError::corruptedModel("y").errorDescription(), "Model y is corrupted");
    // what() adds the "Processing failed: " prefix, while detail() returns the text exactly as
    // given.
    const auto e = PocketTTSError::processingFailed("PocketTTS z");
    EXPECT_EQ(std::string(e.what()), "Processing failed: PocketTTS z");
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::processingFailed);
    EXPECT_EQ(e.detail(), "PocketTTS z");
}

// ---- Constants folder -------------------------------------------------------------------------------------------

class PocketTtsConstantsFolder : public ::testing::Test {
protected:
    platform::fs::TemporaryDirectory temp{"pocket-constants"};
    fs::path pack = temp.path() / "english";
    // The loader is given the pack folder and reads the constants from its constants_bin
    // subfolder.
    fs::path c = pack / "constants_bin";

    // Writes a complete English constants folder; tests call it again to restore every file before
    // they spoil one.
    void SetUp() override {
        testsupport::PocketPackOptions options;
        testsupport::SyntheticPocketTts::writeConstants(c, PocketTtsLanguage::english, options);
    }
    void write(const std::string& name, const std::string& bytes) { platform::fs::writeFile(c / name, bytes); }
};

TEST_F(PocketTtsConstantsFolder, LoadsEveryConstant) {
    const PocketTtsConstantsBundle bundle = PocketTtsConstantsLoader::load(pack);
    ASSERT_EQ(bundle.bosEmbedding.size(), 32u);
    EXPECT_FLOAT_EQ(bundle.bosEmbedding[31], 0.31f);
    // The text table holds one 1024-float row for each tokenizer piece.
    EXPECT_EQ(bundle.textEmbedTable.size() % 1024, 0u);
    EXPECT_EQ(bundle.textEmbedTable.size() / 1024, bundle.tokenizer.pieces().size());
    EXPECT_FALSE(bundle.tokenizer.encode("Hello world.").empty());
    ASSERT_TRUE(bundle.bosBeforeVoice.has_value());
    EXPECT_EQ(bundle.bosBeforeVoice->size(), 1024u);

    // bos_before_voice.bin is optional: if it is removed, the loader returns an empty optional
    // rather than an error.
    fs::remove(c / "bos_before_voice.bin");
    EXPECT_FALSE(PocketTtsConstantsLoader::load(pack).bosBeforeVoice.has_value());
}

TEST_F(PocketTtsConstantsFolder, RawFloatFileSizes) {
    // 1 to 3 bytes beyond the last whole value are ignored.
    write("bos_emb.bin", floatBytes(std::vector<float>(32, 1.0f)) + "xy");
    EXPECT_EQ(PocketTtsConstantsLoader::load(pack).bosEmbedding.size(), 32u);

    struct Case {
        std::string file;
        std::string bytes;
        std::string label;
        int64_t expected, actual;
    };
    // "actual" counts whole floats in the file: 132 bytes is 33, 3 bytes is 0 and 4092 bytes is
    // 1023; "expected" is the exact count for bos_emb and bos_before_voice, and the 1024 row width
    // for the text table.
    const std::vector<Case> cases{
        {"bos_emb.bin", std::string(132, '\0'), "bos_emb", 32, 33},
        {"bos_emb.bin", std::string(3, '\0'), "bos_emb", 32, 0},
        {"text_embed_table.bin", "", "text_embed_table", 1024, 0},
        {"text_embed_table.bin", std::string(4 * 1025, '\0'), "text_embed_table", 1024, 1025},
        {"bos_before_voice.bin", std::string(4092, '\0'), "bos_before_voice", 1024, 1023},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.file + " of " + std::to_string(k.bytes.size()) + " bytes");
        // Restores the folder so that each case breaks only its own file.
        SetUp();
        write(k.file, k.bytes);
        if (auto e = caughtError<LoadError>([&] { PocketTtsConstantsLoader::load(pack); })) {
            EXPECT_EQ(e->kind(), LoadError::Kind::invalidSize);
            EXPECT_EQ(e->text(), k.label);
            EXPECT_EQ(e->expected(), k.expected);
            EXPECT_EQ(e->actual(), k.actual);
        }
    }
    SetUp();
    // A table of 4001 whole rows is loaded in full.
    write("text_embed_table.bin", std::string(4096 * 4001, '\0'));
    EXPECT_EQ(PocketTtsConstantsLoader::load(pack).textEmbedTable.size(), 4001u * 1024u);
}

TEST_F(PocketTtsConstantsFolder, MissingFilesAndBadTokenizer) {
    // Only the three required files are checked here; bos_before_voice.bin is optional.
    for (const auto& [file, label] : std::vector<std::pair<std::string, std::string>>{
             {"bos_emb.bin", "bos_emb"}, {"text_embed_table.bin", "text_embed_table"}, {"tokenizer.model", "tokenizer.model"}}) {
        SetUp();
        fs::remove(c / file);
        if (auto e = caughtError<LoadError>([&] { PocketTtsConstantsLoader::load(pack); })) {
            EXPECT_EQ(e->kind(), LoadError::Kind::fileNotFound);
            EXPECT_EQ(e->text(), label);
        }
    }
    SetUp();
    // Bytes that do not parse as a tokenizer model give tokenizerLoadFailed rather than a size or
    // file error.
    write("tokenizer.model", "\x0a\xff\xff\xff");
    if (auto e = caughtError<LoadError>([&] { PocketTtsConstantsLoader::load(pack); })) {
        EXPECT_EQ(e->kind(), LoadError::Kind::tokenizerLoadFailed);
    }
}

TEST_F(PocketTtsConstantsFolder, VoiceNamesAreSanitised) {
    // voiceFile takes layers, cache length and offset, as the snapshot test below shows; here that
    // is 6 layers.
    write("myvoice.safetensors", testsupport::voiceFile(6, 2, 1));
    write("Zoë_2.safetensors", testsupport::voiceFile(6, 2, 1));
    // "my voice!" loses its space and "!" and becomes "myvoice", so it finds the file written
    // above.
    const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice("my voice!", pack);
    // A predefined voice arrives as a cache snapshot, with no audio prompt and a prompt length of
    // 0.
    EXPECT_TRUE(voice.audioPrompt.empty());
    EXPECT_EQ(voice.promptLength, 0);
    ASSERT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(voice.cacheSnapshot->layers.size(), 6u);
    // The non-ASCII letter and the underscore survive, since the file is found.
    EXPECT_NO_THROW(PocketTtsConstantsLoader::loadVoice("Zoë_2", pack));

    // Slashes, backslashes and dots are removed, so a name cannot leave the pack folder.
    EXPECT_EQ(PocketTtsConstantsLoader::sanitizeVoiceName("../../etc/passwd"), "etcpasswd");
    EXPECT_EQ(PocketTtsConstantsLoader::sanitizeVoiceName("a/b\\c.d"), "abcd");
    // A name that becomes empty is reported as fileNotFound, with the raw name in the text.
    if (auto e = caughtError<LoadError>([&] { PocketTtsConstantsLoader::loadVoice("?!.", pack); })) {
        EXPECT_EQ(e->kind(), LoadError::Kind::fileNotFound);
        EXPECT_EQ(e->text(), "invalid voice name: ?!.");
    }
    // A voice that is missing is reported by the file name it looked for.
    if (auto e = caughtError<LoadError>([&] { PocketTtsConstantsLoader::loadVoice("nobody", pack); })) {
        EXPECT_EQ(e->text(), "nobody.safetensors");
    }
}

// ---- Safetensors ------------------------------------------------------------------------------------------------

std::string withHeader(const std::string& json, const std::string& data = "") {
    // An 8-byte header length, the JSON header, and then the data section.
    return int64Bytes(static_cast<int64_t>(json.size())) + json + data;
}

std::string entry(const std::string& name, const std::string& dtype, const std::string& shape, int64_t b, int64_t e) {
    return "\"" + name + "\":{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":[" +
           std::to_string(b) + "," + std::to_string(e) + "]}";
}

// Voice tensors whose spans follow one another and hold what their dtype and shape need (unless `bytes` says).
using testsupport::SafetensorsTensor;
SafetensorsTensor tensor(const std::string& name, const std::string& dtype, std::vector<int64_t> shape,
                         std::optional<size_t> bytes = std::nullopt) {
    // The element size is 2 bytes for F16, 8 for I64 and 4 otherwise, multiplied by each
    // dimension; passing `bytes` lets a case give a span that does not fit.
    size_t count = dtype == "F16" ? 2 : dtype == "I64" ? 8 : 4;
    for (const int64_t d : shape) count *= static_cast<size_t>(d);
    return {name, dtype, std::move(shape), std::string(bytes.value_or(count), '\0')};
}
// The default cache is [2, 1, 1, 16, 64], which is two rows of 1024 floats.
SafetensorsTensor cacheEntry(int layer, std::vector<int64_t> shape = {2, 1, 1, 16, 64}, const std::string& dtype = "F32") {
    return tensor("transformer.layers." + std::to_string(layer) + ".self_attn/cache", dtype, std::move(shape));
}
SafetensorsTensor offsetEntry(int layer, std::vector<int64_t> shape = {1}, std::optional<size_t> bytes = std::nullopt) {
    return tensor("transformer.layers." + std::to_string(layer) + ".self_attn/offset", "I64", std::move(shape), bytes);
}

TEST(PocketTtsSafetensors, ValidLayoutsAndVoiceSnapshot) {
    // A header that fills the file, with empty spans only; the metadata is a plain map, whose repeated keys pass.
    const auto empty = PocketTtsConstantsLoader::parseSafetensors(
        withHeader("{" + entry("a", "F32", "[0]", 0, 0) + ",\"__metadata__\":{\"k\":\"v\",\"k\":\"w\"}}"), "v");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty.at("a").byteCount, 0);
    const std::string json = "{" + entry("t", "F32", "[0]", 16, 16) + "}";
    // The empty span at data byte 16 is accepted even though data bytes 0–15 are not used, unlike
    // the non-empty gaps refused below.
    const auto parsed = PocketTtsConstantsLoader::parseSafetensors(withHeader(json, std::string(16, '\0')), "v");
    // byteOffset is measured from the start of the file: the 8-byte length, the header, then 16.
    EXPECT_EQ(parsed.at("t").byteOffset, static_cast<int64_t>(8 + json.size() + 16));
    EXPECT_EQ(parsed.at("t").byteCount, 0);

    // This makes a voice with 2 layers, a cache length of 3 and an offset of 5.
    const std::string file = testsupport::voiceFile(2, 3, 5);
    const PocketTtsVoiceCacheSnapshot s = PocketTtsConstantsLoader::voiceSnapshot(file, "v");
    EXPECT_EQ(s.cacheSeqLen, 3);
    ASSERT_EQ(s.layers.size(), 2u);
    for (int64_t i = 0; i < 2; ++i) {
        EXPECT_EQ(s.layers[i].offset, 5);
        // Each layer holds 2 × 3 × 1024 = 6144 floats; the first and last are checked against the
        // generator.
        ASSERT_EQ(s.layers[i].cache.size(), 2u * 3 * 1024);
        EXPECT_EQ(s.layers[i].cache[0], testsupport::voiceCacheValue(i, 0));
        EXPECT_EQ(s.layers[i].cache[6143], testsupport::voiceCacheValue(i, 6143));
    }
}

struct MalformedCase {
    std::string what;
    std::string bytes;
    LoadError::Kind kind;
    // For invalidSize, expected and actual are compared as well.
    std::string text;  // exact, or a prefix when it ends with "*"
    int64_t expected = 0, actual = 0;
};

void expectLoadError(const MalformedCase& k, bool voice) {
    SCOPED_TRACE(k.what);
    auto e = caughtError<LoadError>([&] {
        // The voice flag tests the layer checks in voiceSnapshot on top of the header checks in
        // parseSafetensors.
        if (voice) {
            PocketTtsConstantsLoader::voiceSnapshot(k.bytes, "v");
        } else {
            PocketTtsConstantsLoader::parseSafetensors(k.bytes, "v");
        }
    });
    // Nothing more is checked when no LoadError was caught.
    if (!e) return;
    EXPECT_EQ(e->kind(), k.kind) << e->what();
    if (k.text.ends_with("*")) {
        EXPECT_TRUE(e->text().starts_with(k.text.substr(0, k.text.size() - 1))) << e->text();
    } else {
        EXPECT_EQ(e->text(), k.text);
    }
    if (k.kind == LoadError::Kind::invalidSize) {
        EXPECT_EQ(e->expected(), k.expected);
        EXPECT_EQ(e->actual(), k.actual);
    }
}

TEST(PocketTtsSafetensors, MalformedHeadersAreLoadErrors) {
    using K = LoadError::Kind;
    const int64_t max = std::numeric_limits<int64_t>::max();
    // 2^62, so a product of two of them overflows int64.
    const std::string dimension62 = std::to_string(int64_t{1} << 62);
    std::string huge = int64Bytes(0);
    // Writes a header length of 2^63 directly, since it does not fit in a signed value; with "{}"
    // the file is 10 bytes long.
    const uint64_t h = uint64_t{1} << 63;
    std::memcpy(huge.data(), &h, 8);
    huge += "{}";
    const std::string overflowJson = "{\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4]}}";
    const std::string pastEnd = "{" + entry("t", "F32", "[1]", 0, 100) + "}";
    // In "length past the end", 100 is checked against the 10-byte file; in "offset sum
    // overflows", the end runs past int64 and is reported as max; "length over 100 MB" shows that
    // the header cap is checked before the file size.
    const std::vector<MalformedCase> cases{
        {"seven bytes", std::string(7, '\0'), K::invalidSize, "v.safetensors: too small", 8, 7},
        {"length 2^63", huge, K::invalidSize, "v.safetensors: header length 9223372036854775808 exceeds Int.max", max,
         10},
        {"length past the end", int64Bytes(100) + "{}", K::invalidSize, "v.safetensors: header overflow", 10, 100},
        {"not UTF-8", withHeader("{\"a\xff\":{}}"), K::malformed, "v.safetensors: header JSON parse failed: *"},
        {"not JSON", withHeader("{\"a\":"), K::malformed, "v.safetensors: header JSON parse failed: *"},
        {"not an object", withHeader("[1,2]"), K::malformed, "v.safetensors: header is not a JSON object"},
        {"no dtype", withHeader("{\"t\":{\"shape\":[1],\"data_offsets\":[0,0]}}"), K::malformed,
         "v.safetensors: malformed entry 't'"},
        {"dtype not text", withHeader("{\"t\":{\"dtype\":1,\"shape\":[1],\"data_offsets\":[0,0]}}"), K::malformed,
         "v.safetensors: malformed entry 't'"},
        {"no shape", withHeader("{\"t\":{\"dtype\":\"F32\",\"data_offsets\":[0,0]}}"), K::malformed,
         "v.safetensors: malformed entry 't'"},
        {"three offsets", withHeader("{\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,0,0]}}"),
         K::malformed, "v.safetensors: malformed entry 't'"},
        {"fractional dimension", withHeader("{" + entry("t", "F32", "[1.5]", 0, 0) + "}"), K::malformed,
         "v.safetensors: bad shape for 't'"},
        {"dimension 1e30", withHeader("{" + entry("t", "F32", "[1e30]", 0, 0) + "}"), K::malformed,
         "v.safetensors: bad shape for 't'"},
        {"Boolean dimension", withHeader("{" + entry("t", "F32", "[true]", 0, 0) + "}"), K::malformed,
         "v.safetensors: bad shape for 't'"},
        {"Boolean offset", withHeader("{\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[true,4]}}"),
         K::malformed, "v.safetensors: bad offsets for 't'"},
        {"fractional offset", withHeader("{\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,1.5]}}"),
         K::malformed, "v.safetensors: bad offsets for 't'"},
        {"negative offset", withHeader("{" + entry("t", "F32", "[1]", -4, 4) + "}", std::string(8, '\0')),
         K::malformed, "v.safetensors: bad offsets for 't'"},
        {"negative span", withHeader("{" + entry("t", "F32", "[1]", 16, 8) + "}", std::string(16, '\0')),
         K::invalidSize, "v.safetensors: negative span for 't'", 16, 8},
        {"offset sum overflows",
         withHeader("{" + entry("t", "F32", "[1]", max - 7, max) + "}"), K::invalidSize,
         "v.safetensors: tensor 't' overflows file",
         static_cast<int64_t>(8 + (2 + entry("t", "F32", "[1]", max - 7, max).size())), max},
        {"end past the file", withHeader(pastEnd, std::string(4, '\0')), K::invalidSize,
         "v.safetensors: tensor 't' overflows file", static_cast<int64_t>(8 + pastEnd.size() + 4),
         static_cast<int64_t>(8 + pastEnd.size() + 100)},
        {"end one past the file", withHeader(overflowJson, std::string(3, '\0')), K::invalidSize,
         "v.safetensors: tensor 't' overflows file", static_cast<int64_t>(8 + overflowJson.size() + 3),
         static_cast<int64_t>(8 + overflowJson.size() + 4)},
        // What the format's own reader refuses is refused here too.
        {"length over 100 MB", int64Bytes(100'000'001) + "{}", K::invalidSize,
         "v.safetensors: header length 100000001 exceeds 100000000", 100'000'000, 100'000'001},
        {"entry not an object", withHeader("{\"n\":3}"), K::malformed, "v.safetensors: malformed entry 'n'"},
        {"name given twice", withHeader("{" + entry("t", "F32", "[1]", 0, 4) + "," + entry("t", "F32", "[1]", 4, 8) + "}",
                                        std::string(8, '\0')),
         K::malformed, "v.safetensors: duplicate tensor 't'"},
        {"spans overlap", withHeader("{" + entry("a", "F32", "[2]", 0, 8) + "," + entry("b", "I64", "[1]", 4, 12) + "}",
                                     std::string(12, '\0')),
         K::malformed, "v.safetensors: tensors 'a' and 'b' overlap"},
        {"shape needs more bytes", withHeader("{" + entry("t", "F32", "[2,3]", 0, 8) + "}", std::string(8, '\0')),
         K::invalidSize, "v.safetensors: tensor 't' of dtype F32 and shape [2, 3] needs 24, its span holds 8", 24, 8},
        // Overflowing dimensions are refused whether a zero comes first or last.
        {"overflow after a zero", withHeader("{" + entry("t", "F32", "[0," + dimension62 + "," + dimension62 + "]", 0, 0) + "}"),
         K::invalidSize, "v.safetensors: tensor 't' of dtype F32 and shape [0, " + dimension62 + ", " + dimension62 +
                             "] needs more bytes than a file holds, its span holds 0", max, 0},
        {"overflow before a zero", withHeader("{" + entry("t", "F32", "[" + dimension62 + ",0]", 0, 0) + "}"),
         K::invalidSize, "v.safetensors: tensor 't' of dtype F32 and shape [" + dimension62 +
                             ", 0] needs more bytes than a file holds, its span holds 0", max, 0},
        {"offsets written as decimals",
         withHeader("{\"t\":{\"dtype\":\"F32\",\"shape\":[4],\"data_offsets\":[0.0,16.0]}}", std::string(16, '\0')),
         K::malformed, "v.safetensors: bad offsets for 't'"},
        {"dimension written as a decimal", withHeader("{" + entry("t", "F32", "[2.0]", 0, 8) + "}", std::string(8, '\0')),
         K::malformed, "v.safetensors: bad shape for 't'"},
        {"key twice in one entry",
         withHeader("{\"t\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[0,4],\"shape\":[2]}}",
                    std::string(4, '\0')),
         K::malformed, "v.safetensors: malformed entry 't': key 'shape' given twice"},
        {"gap between tensors",
         withHeader("{" + entry("a", "F32", "[1]", 0, 4) + "," + entry("b", "F32", "[1]", 8, 12) + "}",
                    std::string(12, '\0')),
         K::invalidSize, "v.safetensors: tensor 'b' begins at data byte 8, leaving bytes from 4 unused", 4, 8},
        {"gap before the first tensor", withHeader("{" + entry("a", "F32", "[1]", 4, 8) + "}", std::string(8, '\0')),
         K::invalidSize, "v.safetensors: tensor 'a' begins at data byte 4, leaving bytes from 0 unused", 0, 4},
    };
    // Header cases go through parseSafetensors only.
    for (const MalformedCase& k : cases) expectLoadError(k, false);
}

TEST(PocketTtsSafetensors, MalformedVoicesAreLoadErrors) {
    using K = LoadError::Kind;
    const auto file = [](const std::vector<SafetensorsTensor>& tensors) { return testsupport::safetensorsFile(tensors); };
    // "gap at 2" reports the missing index as expected and the next index found as actual; a
    // layer's shape is compared with layer 0's.
    const std::vector<MalformedCase> cases{
        {"no caches", file({tensor("other", "F32", {1})}), K::invalidSize,
         "v.safetensors: no transformer.layers.*.self_attn/cache entries", 1, 0},
        {"gap at 2", file({cacheEntry(0), offsetEntry(0), cacheEntry(1), offsetEntry(1), cacheEntry(3), offsetEntry(3)}),
         K::invalidSize, "v.safetensors: layer indices not contiguous (gap at 2)", 2, 3},
        {"offset missing", file({cacheEntry(0), offsetEntry(0), cacheEntry(1)}), K::malformed,
         "v.safetensors: cache/offset layer indices differ (caches: [0, 1], offsets: [0])"},
        {"other S at layer 1", file({cacheEntry(0, {2, 1, 125, 16, 64}), offsetEntry(0), cacheEntry(1, {2, 1, 100, 16, 64}), offsetEntry(1)}),
         K::malformed, "v.safetensors: cache shape mismatch at layer 1 ([2, 1, 100, 16, 64] vs [2, 1, 125, 16, 64])"},
        {"rank-4 cache", file({cacheEntry(0, {2, 1, 4, 1024}), offsetEntry(0)}), K::malformed,
         "v.safetensors: unexpected cache shape [2, 1, 4, 1024]"},
        {"half cache", file({cacheEntry(0, {2, 1, 1, 16, 64}, "F16"), offsetEntry(0)}), K::malformed,
         "v.safetensors: layer 0 cache dtype F16 (want F32)"},
        {"offset of two", file({cacheEntry(0), offsetEntry(0, {2})}), K::malformed,
         "v.safetensors: layer 0 offset shape/dtype unexpected ([2], I64)"},
        // An offset span that is not the 8 bytes of its [1] I64 is refused by the reader itself.
        {"offset of 4 bytes", file({cacheEntry(0), offsetEntry(0, {1}, 4)}), K::invalidSize,
         "v.safetensors: tensor 'transformer.layers.0.self_attn/offset' of dtype I64 and shape [1] needs 8, its span "
         "holds 4", 8, 4},
        {"offset of 0 bytes", file({cacheEntry(0), offsetEntry(0, {1}, 0)}), K::invalidSize,
         "v.safetensors: tensor 'transformer.layers.0.self_attn/offset' of dtype I64 and shape [1] needs 8, its span "
         "holds 0", 8, 0},
        {"layer beyond int",
         file({tensor("transformer.layers.99999999999.self_attn/cache", "F32", {2, 1, 1, 16, 64}), cacheEntry(0),
               offsetEntry(0)}),
         K::malformed, "v.safetensors: layer index out of range in 'transformer.layers.99999999999.self_attn/cache'"},
    };
    // Voice cases go through voiceSnapshot, which parses the header first.
    for (const MalformedCase& k : cases) expectLoadError(k, true);

    // Names that are not layer tensors are ignored; "+1" and "01" denote layer 1.
    const auto s = PocketTtsConstantsLoader::voiceSnapshot(
        file({cacheEntry(0), offsetEntry(0), tensor("transformer.layers.+1.self_attn/cache", "F32", {2, 1, 1, 16, 64}),
              tensor("transformer.layers.01.self_attn/offset", "I64", {1}),
              tensor("transformer.layers.x.self_attn/cache", "F32", {1}),
              tensor("transformer.layers.2.self_attn/cache.bak", "F32", {1})}),
        "v");
    EXPECT_EQ(s.layers.size(), 2u);
    // Layer 1's cache is 2 × 1 × 1 × 16 × 64 = 2048 floats.
    EXPECT_EQ(s.layers[1].cache.size(), 2u * 1024);
}

// Every truncation and every single flipped header byte of a valid voice file either loads or is a LoadError, and
// never reads outside the bytes (the sanitizers watch).
TEST(PocketTtsSafetensors, TruncationsAndHeaderFlipsNeverCrash) {
    const std::string file = testsupport::voiceFile(2, 1, 1);
    int64_t headerLength = 0;
    // Reads the header length from the first 8 bytes in host byte order.
    std::memcpy(&headerLength, file.data(), 8);
    // Returns false only for a LoadError; any other exception escapes and fails the test.
    auto tryLoad = [](const std::string& bytes) {
        try {
            PocketTtsConstantsLoader::voiceSnapshot(bytes, "v");
            return true;
        } catch (const LoadError&) {
            return false;
        }
    };
    int loaded = 0;
    // Tries every strict prefix, from empty up to one byte short of the whole file.
    for (size_t n = 0; n < file.size(); ++n)
        if (tryLoad(file.substr(0, n))) ++loaded;
    EXPECT_EQ(loaded, 0);  // the last tensor ends at the file's end
    // Flips bits in every byte of the length and the JSON header with four masks; only crashes or
    // errors that are not LoadErrors matter, so the results are not checked.
    for (size_t i = 0; i < 8 + static_cast<size_t>(headerLength); ++i) {
        for (unsigned char mask : {0x01, 0x10, 0x80, 0xff}) {
            std::string flipped = file;
            flipped[i] = static_cast<char>(static_cast<unsigned char>(flipped[i]) ^ mask);
            tryLoad(flipped);
        }
    }
}

}  // namespace
}  // namespace sonavex
