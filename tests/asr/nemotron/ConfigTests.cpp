// Chunk sizes, both metadata readers with their refusals, the multilingual tokenizer and the mel extractor.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/nemotron/NemotronMelExtractor.hpp"
#include "Sonavex/asr/nemotron/NemotronMultilingualStreamingConfig.hpp"
#include "Sonavex/asr/nemotron/NemotronMultilingualTokenizer.hpp"
#include "Sonavex/asr/nemotron/NemotronStreamingConfig.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/WordMark.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using testing::caughtError;
using testing::expectError;
using Shape = std::vector<int64_t>;
using testsupport::B;

// Gives each test its own temporary directory, removed after the test; file() writes text under it
// and returns the path. The loops reuse one file name for every case, so each write must replace
// what the previous case left.
class NemotronFiles : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(dir); }
    fs::path file(const std::string& name, const std::string& text) {
        const fs::path p = dir / name;
        platform::fs::writeFile(p, text);
        return p;
    }
    fs::path dir = platform::fs::makeTemporaryDirectory("nemotron-config");
};

TEST(NemotronChunkSizeTest, CasesRepositoriesAndFolders) {
    // allCases runs from the longest chunk to the shortest: 2240 first, 560 last.
    ASSERT_EQ(NemotronChunkSize::allCases().size(), 3u);
    EXPECT_EQ(NemotronChunkSize::allCases()[0], NemotronChunkSize::ms2240);
    EXPECT_EQ(NemotronChunkSize::allCases()[2], NemotronChunkSize::ms560);
    EXPECT_EQ(NemotronChunkSize::fromRawValue(1120), NemotronChunkSize(NemotronChunkSize::ms1120));
    // fromRawValue knows only the three listed sizes, so 2000 yields an empty result.
    EXPECT_FALSE(NemotronChunkSize::fromRawValue(2000));
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).subdirectory(), "nemotron_coreml_560ms");
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms2240).repo(), Repo::nemotronStreaming2240);
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms1120).repo(), Repo::nemotronStreaming1120);
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).repo(), Repo::nemotronStreaming560);
    EXPECT_EQ(NemotronChunkSize(NemotronChunkSize::ms560).repo().folderName(), "nemotron-streaming/560ms");
}

TEST_F(NemotronFiles, EnglishMetadataFallsBackKeyByKey) {
    // A default-constructed config describes a 2240 ms chunk (35840 samples at 16 kHz), while
    // reading "{}" falls back to the 1120 ms geometry checked below; the two defaults differ.
    EXPECT_EQ(NemotronStreamingConfig().chunkSamples(), 35840);
    const auto empty = NemotronStreamingConfig::fromFile(file("empty.json", "{}"));
    EXPECT_EQ(empty.sampleRate, 16000);
    EXPECT_EQ(empty.melFeatures, 128);
    EXPECT_EQ(empty.chunkMelFrames, 112);
    EXPECT_EQ(empty.chunkMs, 1120);
    EXPECT_EQ(empty.preEncodeCache, 9);
    // The total is the chunk's 112 mel frames plus the pre-encode cache of 9.
    EXPECT_EQ(empty.totalMelFrames, 121);
    EXPECT_EQ(empty.vocabSize, 1024);
    EXPECT_EQ(empty.blankIdx, 1024);
    EXPECT_EQ(empty.encoderDim, 1024);
    EXPECT_EQ(empty.decoderHidden, 640);
    EXPECT_EQ(empty.decoderLayers, 2);
    EXPECT_EQ(empty.cacheChannelShape, (Shape{1, 24, 70, 1024}));
    EXPECT_EQ(empty.cacheTimeShape, (Shape{1, 24, 1024, 8}));
    // 17920 samples are 112 mel frames of 160 samples, 1120 ms at 16 kHz.
    EXPECT_EQ(empty.chunkSamples(), 17920);

    // Each key is read on its own: a value of the wrong type or with a fraction takes that key's
    // fall-back and leaves the others alone. "2240" as a string and 512.5 both fall back, 16000.0
    // counts as the integer 16000, a shape containing 2.5 falls back whole, and an unknown key is
    // ignored.
    struct Case {
        const char* json;
        int64_t chunkMs;
        int64_t sampleRate;
        Shape channel;
    } cases[] = {
        {R"({"chunk_ms": "2240"})", 1120, 16000, {1, 24, 70, 1024}},
        {R"({"chunk_ms": 2240, "sample_rate": 16000.0})", 2240, 16000, {1, 24, 70, 1024}},
        {R"({"sample_rate": 512.5})", 1120, 16000, {1, 24, 70, 1024}},
        {R"({"sample_rate": true, "cache_channel_shape": [1, 2.5, 3]})", 1120, 16000, {1, 24, 70, 1024}},
        {R"({"cache_channel_shape": [1, 2, 3], "extra": [1]})", 1120, 16000, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        const auto config = NemotronStreamingConfig::fromFile(file("case.json", c.json));
        EXPECT_EQ(config.chunkMs, c.chunkMs) << c.json;
        EXPECT_EQ(config.sampleRate, c.sampleRate) << c.json;
        EXPECT_EQ(config.cacheChannelShape, c.channel) << c.json;
    }
    // chunkSamples follows chunk_mel_frames at 160 samples per frame: 224 frames give 35840, with
    // a total of 233 = 224 + 9 frames.
    EXPECT_EQ(NemotronStreamingConfig::fromFile(file("f.json", R"({"chunk_mel_frames": 224, "total_mel_frames": 233})"))
                  .chunkSamples(),
              35840);
}

// A top-level value that parses but is not an object is refused as ASRError in the reader's own
// wording; text that does not parse surfaces as platform::Error, and an absent file as some
// std::exception.
TEST_F(NemotronFiles, MetadataThatIsNoObjectOrNoJsonIsRefused) {
    expectError<ASRError>([&] { NemotronStreamingConfig::fromFile(file("a.json", "[1, 2]")); },
                          ASRError::Kind::processingFailed, "ASR processing failed: Invalid metadata.json format");
    expectError<ASRError>([&] { NemotronMultilingualStreamingConfig::fromFile(file("a.json", "[]")); },
                          ASRError::Kind::processingFailed,
                          "ASR processing failed: Invalid multilingual metadata.json format");
    EXPECT_THROW(NemotronStreamingConfig::fromFile(file("b.json", "{not json")), platform::Error);
    EXPECT_THROW(NemotronMultilingualStreamingConfig::fromFile(dir / "missing.json"), std::exception);
}

// Geometry no engine could use is refused by both readers, naming the key, before anything is allocated from it.
TEST_F(NemotronFiles, UnusableGeometryIsRefusedNamingTheKey) {
    // Each case pairs a metadata text with the key its refusal must name.
    struct Case {
        const char* json;
        const char* key;
    } cases[] = {
        {R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": -112})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": 9223372036854775807})", "chunk_mel_frames"},
        {R"({"mel_features": 0})", "mel_features"},
        {R"({"sample_rate": -16000})", "sample_rate"},
        {R"({"decoder_hidden": 0})", "decoder_hidden"},
        {R"({"decoder_layers": -1})", "decoder_layers"},
        {R"({"encoder_dim": 0})", "encoder_dim"},
        {R"({"vocab_size": 0})", "vocab_size"},
        {R"({"pre_encode_cache": -1})", "pre_encode_cache"},
        {R"({"total_mel_frames": 5, "pre_encode_cache": 9})", "total_mel_frames"},
        {R"({"cache_channel_shape": [1, 0, 56, 1024]})", "cache_channel_shape"},
        {R"({"cache_time_shape": [1, -24, 1024, 8]})", "cache_time_shape"},
        {R"({"cache_time_shape": [4294967296, 4294967296, 4]})", "cache_time_shape"},
        {R"({"cache_channel_shape": []})", "cache_channel_shape"},
        {R"({"blank_idx": 2147483648})", "blank_idx"},
        {R"({"blank_idx": -2147483649})", "blank_idx"},
        {R"({"decoder_layers": 4611686018427387904, "decoder_hidden": 4})", "decoder_hidden"},
    };
    // The overflow cases: 2^32 × 2^32 × 4 elements overflow int64, blank ids 2^31 and -2^31 - 1
    // leave the int32 range, and 2^62 layers times 4 hidden units overflow, which is blamed on
    // decoder_hidden. A total of 5 frames cannot hold a cache of 9.
    for (const auto& c : cases) {
        const fs::path path = file("bad.json", c.json);
        // Both readers must refuse every case: reader 0 is the English one, reader 1 the
        // multilingual one.
        for (int reader = 0; reader < 2; ++reader) {
            auto error = caughtError<ASRError>([&] {
                if (reader == 0) {
                    NemotronStreamingConfig::fromFile(path);
                } else {
                    NemotronMultilingualStreamingConfig::fromFile(path);
                }
            });
            ASSERT_TRUE(error) << c.json;
            EXPECT_EQ(error->kind(), ASRError::Kind::processingFailed);
            // The key is searched together with its quotes, so the detail must name it as a quoted
            // JSON key.
            EXPECT_NE(error->detail().find(std::string("\"") + c.key + "\""), std::string::npos)
                << c.json << " → " << error->detail();
        }
    }
    // Only the multilingual reader has a default prompt id; 3000000000 is past the largest int32,
    // 2147483647.
    auto prompt = caughtError<ASRError>(
        [&] { NemotronMultilingualStreamingConfig::fromFile(file("p.json", R"({"default_prompt_id": 3000000000})")); });
    ASSERT_TRUE(prompt);
    EXPECT_NE(prompt->detail().find("\"default_prompt_id\""), std::string::npos);
}

// Metadata that would decode garbage or lose audio silently: a chunk that does not fill the encoder's input exactly
// (with "chunk_mel_frames" 100000 most of every chunk was dropped), a blank outside the logits, a prompt id that the
// encoder's 32-bit input would cut to another prompt. Each reader refuses what its engine cannot use, naming the key.
TEST_F(NemotronFiles, InconsistentMetadataIsRefused) {
    // The two key columns let one table state where the readers disagree. With chunk 112 and cache
    // 9 the total must be exactly 121, so both 120 and 122 are refused. A blank id may equal
    // vocab_size (1024 with 1024) but not exceed it (1025).
    struct Case {
        const char* json;
        const char* englishKey;       // nullptr: accepted
        const char* multilingualKey;  // nullptr: accepted
    } cases[] = {
        {R"({"chunk_mel_frames": 100000})", "total_mel_frames", nullptr},  // the fall-back total follows the chunk
        {R"({"chunk_mel_frames": 100000, "total_mel_frames": 121})", "total_mel_frames", "total_mel_frames"},
        {R"({"total_mel_frames": 122})", "total_mel_frames", "total_mel_frames"},
        {R"({"total_mel_frames": 120})", "total_mel_frames", "total_mel_frames"},
        {R"({"chunk_mel_frames": 56, "pre_encode_cache": 4})", "total_mel_frames", nullptr},  // fall-back 65 holds 60
        {R"({"chunk_mel_frames": 56, "pre_encode_cache": 12})", "total_mel_frames", "total_mel_frames"},
        {R"({"chunk_mel_frames": 56, "pre_encode_cache": 4, "total_mel_frames": 60})", nullptr, nullptr},
        {R"({"blank_idx": -1})", "blank_idx", "blank_idx"},
        {R"({"vocab_size": 1024, "blank_idx": 1025})", "blank_idx", "blank_idx"},
        {R"({"vocab_size": 13087, "blank_idx": 13088})", "blank_idx", "blank_idx"},
        {R"({"vocab_size": 1024, "blank_idx": 1024})", nullptr, nullptr},
        {R"({"vocab_size": 1024, "blank_idx": 0})", nullptr, nullptr},
        {R"({"prompt_dictionary": {"en": 4294967297}})", nullptr, "prompt_dictionary"},
        {R"({"prompt_dictionary": {"en": -2147483649}})", nullptr, "prompt_dictionary"},
        // Prompt ids name one of "num_prompts" prompts; a table with an entry that is not an integer is refused
        // whole instead of being dropped for the default prompt.
        {R"({"prompt_dictionary": {"en": 127}})", nullptr, nullptr},
        {R"({"prompt_dictionary": {"en": 128}})", nullptr, "prompt_dictionary"},
        {R"({"num_prompts": 1, "default_prompt_id": 0, "prompt_dictionary": {"en": 0}})", nullptr, nullptr},
        {R"({"num_prompts": 1, "default_prompt_id": 0, "prompt_dictionary": {"en": 500}})", nullptr,
         "prompt_dictionary"},
        {R"({"num_prompts": 1, "default_prompt_id": 0, "prompt_dictionary": {"en": -1}})", nullptr,
         "prompt_dictionary"},
        {R"({"num_prompts": 1, "default_prompt_id": 0, "prompt_dictionary": {"en": -2147483648}})", nullptr,
         "prompt_dictionary"},
        {R"({"num_prompts": 1})", nullptr, "default_prompt_id"},  // the default 101
        {R"({"default_prompt_id": 127})", nullptr, nullptr},
        {R"({"default_prompt_id": 128})", nullptr, "default_prompt_id"},
        {R"({"default_prompt_id": -1})", nullptr, "default_prompt_id"},
        {R"({"num_prompts": 4294967296})", nullptr, "num_prompts"},
        {R"({"prompt_dictionary": {"en": 1.5}})", nullptr, "prompt_dictionary"},
        {R"({"prompt_dictionary": {"en": 1, "de": "2"}})", nullptr, "prompt_dictionary"},
        // Cache shapes are zero-filled at load: at most 256 MiB of float32 each.
        {R"({"cache_channel_shape": [1, 24, 70, 4194304]})", "cache_channel_shape", "cache_channel_shape"},
        {R"({"cache_time_shape": [1, 1, 1, 67108865]})", "cache_time_shape", "cache_time_shape"},
        {R"({"cache_time_shape": [1, 1, 1, 67108864]})", nullptr, nullptr},
    };
    // Prompt ids must stay below num_prompts: without it 127 passes and 128 does not, while with
    // num_prompts 1 only 0 is valid, so even the fall-back default 101 is refused. 67108864
    // elements, 256 MiB of 4-byte floats, is the largest cache accepted.
    for (const auto& c : cases) {
        const fs::path path = file("bad.json", c.json);
        for (int reader = 0; reader < 2; ++reader) {
            // nullptr in a column means that reader must load the file without throwing.
            const char* key = reader == 0 ? c.englishKey : c.multilingualKey;
            auto read = [&] {
                if (reader == 0) {
                    NemotronStreamingConfig::fromFile(path);
                } else {
                    NemotronMultilingualStreamingConfig::fromFile(path);
                }
            };
            // The trace labels every failure with the JSON and the reader, since the assertions
            // below print only the detail.
            SCOPED_TRACE(std::string(c.json) + (reader == 0 ? " (English)" : " (multilingual)"));
            if (!key) {
                EXPECT_NO_THROW(read());
                continue;
            }
            auto error = caughtError<ASRError>(read);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), ASRError::Kind::processingFailed);
            EXPECT_NE(error->detail().find(std::string("\"") + key + "\""), std::string::npos) << error->detail();
        }
    }
}

// The cache bound is stated in the unit of the count it is compared with.
TEST_F(NemotronFiles, AnOversizedCacheShapeIsReportedInElements) {
    // 24 × 70 × 4194304 = 7046430720 elements, over the bound of 67108864; the message states both
    // as element counts, not bytes.
    const fs::path path = file("cache.json", R"({"cache_channel_shape": [1, 24, 70, 4194304]})");
    auto error = caughtError<ASRError>([&] { NemotronStreamingConfig::fromFile(path); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->detail(),
              "Invalid metadata.json: \"cache_channel_shape\" holds 7046430720 elements, more than the 67108864 "
              "float32 elements (256 MiB) a cache may take");
}

TEST_F(NemotronFiles, MultilingualMetadataFallBacks) {
    // Unlike the English config, reading "{}" yields exactly a default-constructed multilingual
    // config.
    EXPECT_EQ(NemotronMultilingualStreamingConfig::fromFile(file("e.json", "{}")), NemotronMultilingualStreamingConfig());
    // Each case lists the expected chunk length, total mel frames, chunk samples, blank id, sample
    // rate and encoder dimension for its text.
    struct Case {
        const char* json;
        int64_t chunkMs, total, samples, blank, sampleRate, encoderDim;
    } cases[] = {
        {R"({"chunk_mel_frames": 56})", 560, 65, 8960, 13087, 16000, 1024},
        {R"({"chunk_mel_frames": 224})", 2240, 233, 35840, 13087, 16000, 1024},
        {R"({"chunk_mel_frames": 56, "pre_encode_cache": 4})", 560, 65, 8960, 13087, 16000, 1024},
        {R"({"vocab_size": 4096})", 1120, 121, 17920, 4096, 16000, 1024},
        {R"({"vocab_size": 4096, "blank_idx": 0})", 1120, 121, 17920, 0, 16000, 1024},
        {R"({"blank_idx": null, "vocab_size": 500})", 1120, 121, 17920, 500, 16000, 1024},
        {R"({"sample_rate": [8000], "encoder_dim": 512.5})", 1120, 121, 17920, 13087, 16000, 1024},
        {R"({"sample_rate": 8000.0, "encoder_dim": 512})", 1120, 121, 17920, 13087, 8000, 512},
    };
    // The total falls back to the chunk plus 9 (56 → 65, 224 → 233) even when pre_encode_cache is
    // 4. The blank falls back to vocab_size (4096, or 500 when blank_idx is null) unless given. A
    // list or a fraction takes the fall-back, and 8000.0 reads as 8000.
    for (const auto& c : cases) {
        const auto config = NemotronMultilingualStreamingConfig::fromFile(file("c.json", c.json));
        EXPECT_EQ(config.chunkMs, c.chunkMs) << c.json;
        EXPECT_EQ(config.totalMelFrames, c.total) << c.json;
        EXPECT_EQ(config.chunkSamples(), c.samples) << c.json;
        EXPECT_EQ(config.blankIdx, c.blank) << c.json;
        EXPECT_EQ(config.sampleRate, c.sampleRate) << c.json;
        EXPECT_EQ(config.encoderDim, c.encoderDim) << c.json;
    }
    const auto shapes = NemotronMultilingualStreamingConfig::fromFile(
        file("s.json", R"({"cache_channel_shape": [1, 24.5, 56, 1024], "lang_tag_token_ids": [5, 5, 7],
                          "prompt_dictionary": ["en", 1]})"));
    // This reader cuts a fractional shape entry to its integer part, 24.5 to 24, where the English
    // reader drops the whole shape.
    EXPECT_EQ(shapes.cacheChannelShape, (Shape{1, 24, 56, 1024}));
    // The repeated tag id 5 collapses in the set.
    EXPECT_EQ(shapes.langTagTokenIds, (std::set<int64_t>{5, 7}));
    // A prompt table given as a list is not refused: the dictionary falls back to the single
    // "auto" entry, whereas an object holding a bad entry is refused.
    EXPECT_EQ(shapes.promptDictionary, (std::map<std::string, int64_t>{{"auto", 101}}));
}

// The cases show how promptId resolves. No code, an empty one and "auto" give the "auto" id 101.
// Matching ignores case and treats "_" like "-", so "pt_br" finds "pt-BR". A longer tag falls back
// to its first subtag ("en_us" to en, "zh-Hant-TW" to zh). An empty leading subtag is passed over,
// so "-en-x" finds en, and an unknown language gets 101.
TEST(NemotronPromptTest, LookupOrder) {
    NemotronMultilingualStreamingConfig config;
    config.promptDictionary = {{"auto", 101}, {"en", 1}, {"pt-BR", 7}, {"zh", 9}};
    struct Case {
        std::optional<std::string> code;
        int64_t id;
    } cases[] = {{std::nullopt, 101}, {"", 101},        {"auto", 101}, {"pt_br", 7}, {"EN", 1},
                 {"en_us", 1},        {"zh-Hant-TW", 9}, {"fr", 101},   {"-", 101},   {"-en-x", 1}};
    for (const auto& c : cases) EXPECT_EQ(config.promptId(c.code), c.id) << c.code.value_or("(absent)");
}

// The tag set {5, 6, 7, 8, 9} includes 7, which has no piece in the vocabulary, and 8 and 9, whose
// pieces lack a proper bracket pair.
TEST_F(NemotronFiles, MultilingualTokenizerDropsTagsAndDetectsTheFirst) {
    const fs::path vocab = file("tokenizer.json", R"({"5": "<de>", "6": "<fr>", "8": "xx", "9": "<>", "10": ")" + B +
                                                      R"(Guten", "11": ")" + B + R"(Tag", "20": ")" + B + R"(a", "21": ")" +
                                                      B + B + B + R"(", "22": ")" + B + "b\", \"23\": \"\\tc\"}");
    const NemotronMultilingualTokenizer tokenizer(vocab, {5, 6, 7, 8, 9});
    using Ids = std::vector<int64_t>;
    // Tag ids never reach the text, wherever they stand. The language comes from the first tag
    // that has a piece, with its angle brackets stripped, so "xx" stays "xx" and "<>" gives the
    // empty string. Unknown ids such as 999 are skipped, a piece made only of B adds no extra gap,
    // and a tab inside a piece is kept.
    struct Case {
        Ids ids;
        std::string text;
        std::optional<std::string> language;
    } cases[] = {
        {{}, "", std::nullopt},
        {{5, 10, 11}, "Guten Tag", "de"},
        {{10, 5, 11}, "Guten Tag", "de"},
        {{6, 10, 5}, "Guten", "fr"},
        {{7, 5, 10}, "Guten", "de"},  // a tag without a piece detects nothing
        {{8, 10}, "Guten", "xx"},
        {{9, 10}, "Guten", ""},
        {{20, 21, 22}, "a b", std::nullopt},
        {{20, 23}, "a\tc", std::nullopt},
        {{10, 999, 11}, "Guten Tag", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = tokenizer.decode(c.ids);
        EXPECT_EQ(decoded.text, c.text);
        EXPECT_EQ(decoded.detectedLanguage, c.language);
    }
    EXPECT_EQ(tokenizer.langTagTokenId("de"), 5);
    // Lookup is by exact tag text: neither another letter case nor a region suffix matches.
    EXPECT_FALSE(tokenizer.langTagTokenId("DE"));
    EXPECT_FALSE(tokenizer.langTagTokenId("de_DE"));
    // With no tag ids given, no piece counts as a language tag.
    EXPECT_FALSE(NemotronMultilingualTokenizer(vocab, {}).langTagTokenId("de"));
    // rawToken returns the stored piece with its B prefix, or nothing for an id outside the
    // vocabulary.
    EXPECT_EQ(tokenizer.rawToken(10), B + "Guten");
    EXPECT_FALSE(tokenizer.rawToken(12345));
    // Brackets are stripped only when both ends carry them.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"<en>", "en"}, {"<", "<"}, {"<en", "<en"}, {"en>", "en>"}, {"<>", ""}}) {
        EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets(in), out);
    }
    EXPECT_THROW(NemotronMultilingualTokenizer(dir / "absent.json", {}), std::exception);
}

// 35840 samples make 225 frames and 17920 make 113: one frame per 160 samples, plus one. All-zero
// input reads everywhere as the log of the small guard constant; the check samples every 97th
// value.
TEST(NemotronMelExtractorTest, ShapeSilenceAndStatelessness) {
    const NemotronMelExtractor extractor(128);
    auto chunk = extractor.melSpectrogram(std::vector<float>(35840, 0.0f));
    EXPECT_EQ(chunk->shape(), (Shape{1, 128, 225}));
    EXPECT_EQ(chunk->dataType(), platform::MLMultiArrayDataType::float32);
    const float silence = std::log(5.9604645e-8f);
    for (int64_t i = 0; i < chunk->count(); i += 97) EXPECT_FLOAT_EQ(static_cast<float>(chunk->get(i)), silence);
    EXPECT_EQ(extractor.melSpectrogram(std::vector<float>(17920, 0.0f))->shape(), (Shape{1, 128, 113}));

    // Empty input gives one frame of zeros rather than the silence value.
    auto empty = extractor.melSpectrogram(std::vector<float>{});
    EXPECT_EQ(empty->shape(), (Shape{1, 128, 1}));
    for (int64_t i = 0; i < empty->count(); ++i) EXPECT_EQ(empty->get(i), 0.0);

    // A ramp with a step: pre-emphasis must start afresh, so two calls agree bit for bit, and the layout is the
    // transpose of the engine's frame-major matrix.
    std::vector<float> samples(4000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.05f) + (i > 2000 ? 0.5f : 0.f);
    auto first = extractor.melSpectrogram(samples);
    auto second = extractor.melSpectrogram(samples);
    // Equal results from two calls on the same samples show that no pre-emphasis or other state
    // carries over from one call to the next.
    EXPECT_EQ(first->toFloatVector(), second->toFloatVector());
    AudioMelSpectrogram reference;
    auto flat = reference.computeFlatTransposed(samples);
    ASSERT_EQ(first->shape()[2], flat.numFrames);
    // Element [0, m, t] must equal the flat frame-major value at t × 128 + m; every fifth frame
    // and every seventh band is checked.
    for (int64_t t = 0; t < flat.numFrames; t += 5)
        for (int64_t m = 0; m < 128; m += 7)
            EXPECT_EQ(static_cast<float>(first->get({0, m, t})), flat.mel[static_cast<size_t>(t * 128 + m)]);
}

}  // namespace
}  // namespace sonavex
