// Kokoro's fixed data: variants and constants, stage names, tensor conversions, the vocabulary, voice packs, compute
// unit presets and the duration rounding of the synthesizer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/dsp/Half.hpp"
#include "Platform/ml/MultiArray.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/ProcessInfo.hpp"
#include "Sonavex/hub/names/KokoroNames.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/kokoro/VudiriDarArrays.hpp"
#include "Sonavex/tts/kokoro/VudiriDarModelStore.hpp"
#include "Sonavex/tts/kokoro/VudiriDarSynthesizer.hpp"
#include "Sonavex/tts/kokoro/VudiriDarTypes.hpp"
#include "Sonavex/tts/kokoro/VudiriDarVocab.hpp"
#include "tests/support/ExpectError.hpp"

namespace {

using namespace sonavex;
namespace fs = std::filesystem;
using platform::MLMultiArray;
using Type = platform::MLMultiArrayDataType;
using sonavex::testing::caughtError;

// ---- Variants and constants ----------------------------------------------------------------------------------------

TEST(KokoroConstants, VariantsNameTheirRepositoryVoicesAndLayout) {
    struct Case {
        VudiriDarVariant variant;
        Repo repo;
        bool voicesSubdir;
        std::string defaultVoice;
        size_t voiceCount;
    };
    const Case cases[] = {
        {VudiriDarVariant::english, Repo::vudiriDar, false, "af_heart", 54},
        {VudiriDarVariant::mandarin, Repo::vudiriDarZh, true, "zf_001", 103},
        {VudiriDarVariant::japanese, Repo::vudiriDarJa, true, "jf_alpha", 5},
    };
    // `SCOPED_TRACE` labels every failure in this iteration with the variant's raw value.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variant.rawValue()));
        EXPECT_EQ(c.variant.repo(), c.repo);
        EXPECT_EQ(c.variant.useVoicesSubdir(), c.voicesSubdir);
        EXPECT_EQ(c.variant.defaultVoice(), c.defaultVoice);
        const auto& voices = c.variant.knownVoices();
        EXPECT_EQ(voices.size(), c.voiceCount);
        // The voice list must be sorted, free of duplicates (the set keeps its size) and must
        // contain the default voice.
        EXPECT_TRUE(std::is_sorted(voices.begin(), voices.end()));
        EXPECT_EQ(std::set<std::string>(voices.begin(), voices.end()).size(), voices.size());
        EXPECT_NE(std::find(voices.begin(), voices.end(), c.defaultVoice), voices.end());
        // Every name looks like "af_heart": at least 4 characters, index 1 is f or m, index 2 is
        // an underscore.
        for (const auto& v : voices) {
            ASSERT_GE(v.size(), 4u) << v;
            EXPECT_EQ(v[2], '_') << v;
            EXPECT_TRUE(v[1] == 'f' || v[1] == 'm') << v;
        }
    }
    // Raw values are matched exactly; a capitalized name or an empty string gives no variant.
    EXPECT_FALSE(VudiriDarVariant::fromRawValue("English"));
    EXPECT_FALSE(VudiriDarVariant::fromRawValue(""));
    // The first Mandarin zf_ name is the default; the lists count their prefixes as published.
    const auto& zh = VudiriDarConstants::mandarinVoices();
    // 55 zf_ plus 45 zm_ is 100 of the 103 Mandarin voices, so three names carry other prefixes.
    EXPECT_EQ(std::count_if(zh.begin(), zh.end(), [](auto& v) { return v.rfind("zf_", 0) == 0; }), 55);
    EXPECT_EQ(std::count_if(zh.begin(), zh.end(), [](auto& v) { return v.rfind("zm_", 0) == 0; }), 45);
    EXPECT_EQ(*std::find_if(zh.begin(), zh.end(), [](auto& v) { return v.rfind("zf_", 0) == 0; }), "zf_001");
    // The two extra tokens are the leading and trailing zero that `encode` wraps around the ids:
    // 510 phonemes give 512 ids.
    EXPECT_EQ(VudiriDarConstants::maxInputTokens, VudiriDarConstants::maxPhonemeLength + 2);
    EXPECT_EQ(VudiriDarConstants::g2pRemoteRepo(), Repo(Repo::vudiriDar).remotePath());
    EXPECT_EQ(VudiriDarConstants::japaneseG2PFiles(),
              (std::vector<std::string>{"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"}));
}

TEST(KokoroStages, RawValuesBundlesTimingsAndResult) {
    std::set<std::string> bundles;
    // Each stage must round-trip through its raw value. The collected bundle names must equal the
    // required set exactly, neither missing nor adding a bundle.
    for (VudiriDarStage s : VudiriDarStage::allCases()) {
        EXPECT_EQ(VudiriDarStage::fromRawValue(s.rawValue()), s);
        bundles.insert(std::string(s.bundleName()));
    }
    EXPECT_EQ(bundles, ModelNames::VudiriDar::requiredModelBundles());
    EXPECT_EQ(VudiriDarStage(VudiriDarStage::noise).bundleName(), "KokoroNoise_v2.mlmodelc");
    EXPECT_FALSE(VudiriDarStage::fromRawValue("Albert"));

    VudiriDarStageTimings t;
    EXPECT_EQ(t.totalMs(), 0);
    t[VudiriDarStage::albert] = 1.5;
    t[VudiriDarStage::tail] = 2.25;
    // 1.5 + 2.25 is exact in binary floating point, so an exact comparison is sound.
    EXPECT_EQ(t.totalMs(), 3.75);
    EXPECT_NE(t, VudiriDarStageTimings());

    // 48000 samples at 24000 Hz make `durationSeconds()` 2.0.
    VudiriDarSynthesisResult r(std::vector<float>(48000), 24000, 3, 7, t, {0, 5, 0}, {1, 5, 1}, std::nullopt, "");
    EXPECT_EQ(r.durationSeconds(), 2.0);
    EXPECT_EQ(r.timings, t);
}

// ---- Tensor conversions --------------------------------------------------------------------------------------------

// A float32 tensor over padded memory (-1 in the padding).
std::shared_ptr<MLMultiArray> strided(std::vector<int64_t> shape, std::vector<int64_t> strides, int64_t span,
                                      Type type = Type::float32) {
    std::shared_ptr<MLMultiArray> array;
    if (type == Type::float32) {
        auto* data = new float[static_cast<size_t>(span)];
        std::fill(data, data + span, -1.0f);
        array = MLMultiArray::make(data, shape, type, strides, [](void* p) { delete[] static_cast<float*>(p); });
    } else {
        auto* data = new double[static_cast<size_t>(span)];
        std::fill(data, data + span, -1.0);
        array = MLMultiArray::make(data, shape, type, strides, [](void* p) { delete[] static_cast<double*>(p); });
    }
    // `set` takes a flat logical index, so element i holds i + 0.5 whatever the strides.
    for (int64_t i = 0; i < array->count(); ++i) array->set(i, static_cast<double>(i) + 0.5);
    return array;
}

TEST(KokoroArrays, ContiguityAndConversionsReadLogicalElements) {
    struct Case {
        const char* name;
        std::vector<int64_t> shape, strides;
        int64_t span;
        Type type;
        bool contiguous;
    };
    // "padded rows" has 3 columns with a row stride of 4, so positions 3 and 7 of the 8-element
    // span are padding. In the size-1 case the strides 7 and 9 belong to dimensions of extent 1
    // and never move the address.
    const Case cases[] = {
        {"contiguous", {2, 3}, {3, 1}, 6, Type::float32, true},
        {"padded rows", {2, 3}, {4, 1}, 8, Type::float32, false},
        {"size-1 dimensions unchecked", {1, 1, 5}, {7, 9, 1}, 5, Type::float32, true},
        {"transposed", {3, 2}, {1, 3}, 6, Type::float32, false},
        {"double source", {2, 2}, {2, 1}, 4, Type::float64, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = strided(c.shape, c.strides, c.span, c.type);
        EXPECT_EQ(VudiriDarArrays::isContiguous(*source), c.contiguous);
        std::vector<float> expected;
        // Values are expected in logical row-major order, the order in which `strided` set them.
        for (int64_t i = 0; i < source->count(); ++i) expected.push_back(static_cast<float>(i) + 0.5f);
        EXPECT_EQ(VudiriDarArrays::readFloats(*source), expected);
        auto half = VudiriDarArrays::float16Array(c.shape, *source);
        auto single = VudiriDarArrays::float32Array(c.shape, *source);
        EXPECT_EQ(half->dataType(), Type::float16);
        EXPECT_TRUE(half->isContiguous());
        EXPECT_EQ(half->shape(), c.shape);
        EXPECT_EQ(VudiriDarArrays::readFloats(*half), expected);  // x.5 is exact in half precision
        EXPECT_EQ(VudiriDarArrays::readFloats(*single), expected);
        // Converting the half tensor back to single must also read back the same logical values.
        EXPECT_EQ(VudiriDarArrays::readFloats(*VudiriDarArrays::float32Array(c.shape, *half)), expected);
    }
}

TEST(KokoroArrays, ListSourcesRoundingAndCountPrecondition) {
    auto ids = VudiriDarArrays::int32Array({1, 3}, std::vector<int32_t>{0, 5, 0});
    EXPECT_EQ(ids->dataType(), Type::int32);
    EXPECT_EQ(VudiriDarArrays::readFloats(*ids), (std::vector<float>{0, 5, 0}));
    auto one = VudiriDarArrays::float16Array({1}, std::vector<float>{1.25f});
    // 1.25 is exact in half precision, so `get` returns it unchanged.
    EXPECT_EQ(one->get(int64_t{0}), 1.25);
    // A rank-0 shape holds one element.
    EXPECT_EQ(VudiriDarArrays::float32Array({}, std::vector<float>{3.0f})->count(), 1);
    // Single to half rounds to nearest even; reading a half gives its exact value.
    const float value = 1.0f + 1.0f / 4096.0f;
    auto rounded = VudiriDarArrays::float16Array({1}, std::vector<float>{value});
    EXPECT_EQ(VudiriDarArrays::readFloats(*rounded)[0], 1.0f);
    EXPECT_EQ(VudiriDarArrays::readFloats(*rounded)[0], platform::dsp::halfToFloat(platform::dsp::floatToHalf(value)));
    // A count that disagrees with the shape is refused before anything is copied.
    EXPECT_THROW(VudiriDarArrays::float32Array({2, 3}, std::vector<float>(5)), std::invalid_argument);
    EXPECT_THROW(VudiriDarArrays::int32Array({4}, std::vector<int32_t>(5)), std::invalid_argument);
    auto source = MLMultiArray::make({2, 3}, Type::float32);
    EXPECT_THROW(VudiriDarArrays::float16Array({7}, *source), std::invalid_argument);
    // A different shape with the same count, 6 elements, is accepted as a reshape.
    EXPECT_EQ(VudiriDarArrays::float16Array({3, 2}, *source)->shape(), (std::vector<int64_t>{3, 2}));
    // A shape with a zero extent has no elements, so nothing is read.
    EXPECT_TRUE(VudiriDarArrays::readFloats(*MLMultiArray::make({0, 4}, Type::float16)).empty());
}

// ---- Vocabulary ----------------------------------------------------------------------------------------------------

struct TempFiles {
    // One temporary folder per test; `write` returns the full path of the file it wrote.
    platform::fs::TemporaryDirectory dir{"kokoro-data"};
    fs::path write(const std::string& name, const std::string& bytes) {
        platform::fs::writeFile(dir.path() / name, bytes);
        return dir.path() / name;
    }
};

TEST(KokoroVocab, LoadsOneCharacterIntegralMembersOnly) {
    TempFiles files;
    // "e\u0301" is one character keyed by its NFC form; the fractional, string, long and out-of-range members are
    // skipped; 5.0 is integral.
    const auto path = files.write("vocab.json", R"({"a": 1, "ab": 9, "": 3, "b": "5", "c": 5.0, "d": 2.5,
        "e\u0301": 7, "f": 4294967296, "g": -2147483648, "h": true, "i": null, "j": [1]})");
    const auto vocab = VudiriDarVocab::load(path);
    // Kept: "a"; "c", since 5.0 is integral; é under its NFC key; and "g" at the bottom of int32.
    // Skipped: "ab" (two characters), "" (none), "f" (2^32, out of range), and the string,
    // fractional, boolean, null and array values.
    const VudiriDarVocab::Map expected = {{"a", 1}, {"c", 5}, {"\u00E9", 7}, {"g", -2147483648}};
    EXPECT_EQ(vocab.map(), expected);
    // The lookup normalizes its argument too, so the decomposed spelling finds the precomposed
    // key.
    EXPECT_TRUE(vocab.contains("e\u0301"));

    if (auto e = caughtError<VudiriDarError>([&] { VudiriDarVocab::load(files.dir.path() / "none.json"); })) {
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::vocabMissing);
    }
    const auto array = files.write("array.json", "[1, 2]");
    if (auto e = caughtError<VudiriDarError>([&] { VudiriDarVocab::load(array); })) {
        EXPECT_EQ(e->description(), "VudiriDar vocab.json at " + array.string() +
                                        " is malformed: expected top-level JSON object");
    }
    // Syntax errors and bad UTF-8 are the platform's JSON error, not the vocabulary's.
    for (const std::string& bad : {std::string("{\"a\": "), std::string("{\"\xC3\x28\": 1}")}) {
        const auto p = files.write("bad.json", bad);
        // The inner handler turns a vocabulary error into a failure and rethrows a
        // `runtime_error`, so `EXPECT_THROW` for `platform::Error` fails as well.
        EXPECT_THROW(
            {
                try {
                    VudiriDarVocab::load(p);
                } catch (const VudiriDarError&) {
                    ADD_FAILURE() << "a vocabulary error for a syntax error";
                    throw std::runtime_error("wrong");
                }
            },
            platform::Error);
    }
}

TEST(KokoroVocab, EncodesFramedIdsAndCountsCharacters) {
    const VudiriDarVocab vocab({{"h", 10}, {"ə", 11}, {"\u00E9", 12}});
    struct Case {
        std::string phonemes;
        std::vector<int32_t> ids;
    };
    const Case cases[] = {
        {"", {0, 0}},
        {"həh", {0, 10, 11, 10, 0}},
        {"xyz", {0, 0}},                 // unknown characters are skipped
        {"e\u0301h", {0, 12, 10, 0}},    // a decomposed é finds the precomposed key
    };
    for (const auto& c : cases) EXPECT_EQ(vocab.encode(c.phonemes), c.ids) << c.phonemes;
    // 510 phonemes plus the two framing zeros give the 512 ids of `maxInputTokens`.
    EXPECT_EQ(vocab.encode(std::string(510, 'h')).size(), 512u);
    // Unknown characters count against the limit; a combining mark does not add a character.
    std::string combining;
    for (int i = 0; i < 510; ++i) combining += "e\u0301";
    // After NFC, e plus U+0301 is one character, so 510 pairs still make 512 ids.
    EXPECT_EQ(vocab.encode(combining).size(), 512u);
    // 511 unknown 'x' characters encode to nothing, yet the call is refused with length 511. The
    // limit counts characters, not ids.
    if (auto e = caughtError<VudiriDarError>([&] { vocab.encode(std::string(511, 'x')); })) {
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::phonemeSequenceTooLong);
        EXPECT_EQ(e->length(), 511);
    }
}

// ---- Voice packs ---------------------------------------------------------------------------------------------------

std::vector<float> distinctTable() {
    // 130560 floats are 510 rows of 256.
    std::vector<float> t(130560);
    for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>(i) * 0.001f - 17.0f;
    // A denormal and a negative zero make the bitwise comparisons meaningful: `==` treats -0.0 as
    // 0.0, while `memcmp` does not.
    t[5] = std::numeric_limits<float>::denorm_min();
    t[6] = -0.0f;
    return t;
}

// Builds an object keyed "1" through `rows`, each value an array of 256 numbers `k*1000 + c +
// 0.125`. Row `badRow` gets `badValue` verbatim instead.
std::string rowsJson(int rows, int badRow = -1, const std::string& badValue = "") {
    std::string s = "{";
    for (int k = 1; k <= rows; ++k) {
        if (k > 1) s += ",";
        s += "\"" + std::to_string(k) + "\": ";
        if (k == badRow) {
            s += badValue;
            continue;
        }
        s += "[";
        for (int c = 0; c < 256; ++c) s += (c ? "," : "") + std::to_string(k * 1000 + c) + ".125";
        s += "]";
    }
    return s + "}";
}

TEST(KokoroVoicePack, BinaryAndJsonRoundTripBitExact) {
    TempFiles files;
    const VudiriDarVoicePack pack(distinctTable());
    const std::string bytes = pack.binaryData();
    // 130560 floats of 4 bytes are 522240 bytes.
    ASSERT_EQ(bytes.size(), 522240u);
    const auto reread = VudiriDarVoicePack::load(files.write("v.bin", bytes));
    // `memcmp` checks that every bit survives the write and reread, sign of zero and denormal
    // included.
    EXPECT_EQ(std::memcmp(reread.storage().data(), pack.storage().data(), bytes.size()), 0);

    const auto fromJson = VudiriDarVoicePack::loadFromJSON(rowsJson(510));
    // Index 256*3 + 2 is row 3, column 2, and holds 4002.125, written under key "4". Key k
    // therefore fills row k−1.
    EXPECT_EQ(fromJson.storage()[256 * 3 + 2], 4002.125f);
    const auto again = VudiriDarVoicePack::load(files.write("j.bin", fromJson.binaryData()));
    EXPECT_EQ(std::memcmp(again.storage().data(), fromJson.storage().data(), 522240), 0);
}

TEST(KokoroVoicePack, EveryErrorText) {
    TempFiles files;
    // Returns the error's text and insists on the `invalidVoicePack` kind; a call that does not
    // throw is a failure.
    auto detail = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const VudiriDarError& e) {
            EXPECT_EQ(e.kind(), VudiriDarError::Kind::invalidVoicePack) << e.what();
            return e.text();
        }
        ADD_FAILURE() << "nothing thrown";
        return {};
    };
    const std::string full = VudiriDarVoicePack(distinctTable()).binaryData();
    // Dropping 4 bytes leaves 522236 bytes, 130559 floats.
    EXPECT_EQ(detail([&] { VudiriDarVoicePack::load(files.write("a", full.substr(0, full.size() - 4))); }),
              "expected 130560 fp32 elements, got 130559");
    // Dropping 1 byte leaves 522239 bytes, not a multiple of 4; the size check is reported instead
    // of the count.
    EXPECT_EQ(detail([&] { VudiriDarVoicePack::load(files.write("b", full.substr(0, full.size() - 1))); }),
              "file size 522239 is not a multiple of sizeof(Float)=4");
    EXPECT_EQ(detail([&] { VudiriDarVoicePack::load(files.write("c", "")); }), "expected 130560 fp32 elements, got 0");
    EXPECT_EQ(detail([] { VudiriDarVoicePack::loadFromJSON("[1]"); }), "JSON voice pack is not an object");
    // Members "0".."509": row 510 is the first missing.
    EXPECT_EQ(detail([] {
                  std::string s = "{";
                  for (int k = 0; k < 510; ++k) {
                      s += (k ? ",\"" : "\"") + std::to_string(k) + "\": [";
                      for (int c = 0; c < 256; ++c) s += c ? ",1" : "1";
                      s += "]";
                  }
                  VudiriDarVoicePack::loadFromJSON(s + "}");
              }),
              "JSON voice pack row 510 missing or not 256 numbers");
    // 255 numbers, one short of a row.
    std::string short3 = "[";
    for (int c = 0; c < 255; ++c) short3 += c ? ",1" : "1";
    short3 += "]";
    // Only 400 rows exist, yet row 3 is reported: rows are checked in order, and the first bad one
    // is reported before any later missing row.
    EXPECT_EQ(detail([&] { VudiriDarVoicePack::loadFromJSON(rowsJson(400, 3, short3)); }),
              "JSON voice pack row 3 missing or not 256 numbers");
    EXPECT_EQ(detail([&] { VudiriDarVoicePack::loadFromJSON(rowsJson(510, 7, "[\"x\"]")); }),
              "JSON voice pack row 7 missing or not 256 numbers");
    // The constructor applies the same element-count check as loading.
    EXPECT_EQ(detail([] { VudiriDarVoicePack(std::vector<float>(10)); }), "expected 130560 fp32 elements, got 10");
    if (auto e = caughtError<VudiriDarError>([&] { VudiriDarVoicePack::load(files.dir.path() / "none.bin"); })) {
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::voicePackMissing);
    }
    EXPECT_THROW(VudiriDarVoicePack::loadFromJSON("{\"1\": [1,"), platform::Error);
}

TEST(KokoroVoicePack, SliceSelectsTheRowForAPhonemeCount) {
    std::vector<float> table(130560);
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i);
    const VudiriDarVoicePack pack(table);
    struct Case {
        int64_t count;
        int64_t row;
    };
    // The count picks row count−1, clamped to 0..509. 0, 1, negative values and the int64 minimum
    // all give row 0; 510 and above give row 509.
    const Case cases[] = {{0, 0},     {1, 0},     {-3, 0},    {2, 1},
                          {510, 509}, {511, 509}, {10000, 509}, {std::numeric_limits<int64_t>::min(), 0}};
    for (const auto& c : cases) {
        const auto style = pack.slice(c.count);
        ASSERT_EQ(style.styleS.size(), 128u);
        ASSERT_EQ(style.styleTimbre.size(), 128u);
        // `table[i] = i`, so values reveal positions. `styleTimbre` is the first half of the row
        // and `styleS` the second: count 2 gives row 1, timbre starting at 256 and S spanning
        // 384..511.
        EXPECT_EQ(style.styleTimbre.front(), static_cast<float>(c.row * 256)) << c.count;
        EXPECT_EQ(style.styleS.front(), static_cast<float>(c.row * 256 + 128)) << c.count;
        EXPECT_EQ(style.styleS.back(), static_cast<float>(c.row * 256 + 255)) << c.count;
    }
}

// ---- Compute units -------------------------------------------------------------------------------------------------

TEST(KokoroComputeUnits, PresetsFollowTheOperatingSystemLevel) {
    using V = platform::process::OperatingSystemVersion;
    using U = platform::MLComputeUnits;
    {
        // The override lasts for this block only. Level 26.4 gives the GPU-tail preset, both from
        // `defaults()` and from the default preset.
        platform::process::OperatingSystemVersionOverride level(V{26, 4, 0});
        EXPECT_EQ(VudiriDarComputeUnits::defaults(), VudiriDarComputeUnits::aneTailGpu());
        EXPECT_EQ(VudiriDarComputeUnits::fromPreset(TtsComputeUnitPreset::default_), VudiriDarComputeUnits::aneTailGpu());
    }
    {
        // From level 27 the default switches to the CPU-tail preset, with noise on the CPU and the
        // vocoder on CPU and Neural Engine.
        platform::process::OperatingSystemVersionOverride level(V{27, 0, 0});
        EXPECT_EQ(VudiriDarComputeUnits::defaults(), VudiriDarComputeUnits::aneTailCpu());
        EXPECT_EQ(VudiriDarComputeUnits::defaults().noise, U::cpuOnly);
        EXPECT_EQ(VudiriDarComputeUnits::defaults().vocoder, U::cpuAndNeuralEngine);
    }
    // With no override in scope, the reported level again yields the GPU-tail preset.
    EXPECT_EQ(VudiriDarComputeUnits::defaults(), VudiriDarComputeUnits::aneTailGpu());  // the stand-ins report 15.0
    EXPECT_EQ(VudiriDarComputeUnits::fromPreset(TtsComputeUnitPreset::cpuOnly).albert, U::cpuOnly);
    EXPECT_EQ(VudiriDarComputeUnits::fromPreset(TtsComputeUnitPreset::cpuAndGpu).tail, U::cpuAndGPU);
    EXPECT_EQ(VudiriDarComputeUnits::fromPreset(TtsComputeUnitPreset::allAne).noise, U::cpuAndNeuralEngine);
    EXPECT_EQ(VudiriDarComputeUnits::fromPreset(TtsComputeUnitPreset::aneTailGpu), VudiriDarComputeUnits::aneTailGpu());
    const auto gpuTail = VudiriDarComputeUnits::aneTailGpu();
    // Presets can be indexed by stage as well as read by field.
    EXPECT_EQ(gpuTail[VudiriDarStage::tail], U::cpuAndGPU);
    EXPECT_EQ(gpuTail[VudiriDarStage::prosody], U::cpuAndNeuralEngine);
}

// ---- Durations -----------------------------------------------------------------------------------------------------

TEST(KokoroDurations, RoundClampAndCap) {
    struct Case {
        std::vector<float> durations;
        std::vector<int32_t> frames;
    };
    // Each duration rounds half away from zero (2.5 → 3, 1.5 → 2) with a floor of 1 (0.4, -4 and
    // 0.5 all become 1). Each value is also capped at 2000 frames, and the total may reach 2000
    // (1999 + 1).
    const Case cases[] = {
        {{0.4f, 2.5f, 3.49f}, {1, 3, 3}},
        {{-4.0f, 0.5f, 1.5f}, {1, 1, 2}},
        {{5000.0f}, {2000}},
        {{3.0e38f}, {2000}},  // far beyond any integer type: clamped before it becomes one
        {{1999.0f, 1.0f}, {1999, 1}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(VudiriDarSynthesizer::predictedDurations(c.durations), c.frames);

    // 2000 + 1 = 2001 frames exceed the 2000 total, so the call throws, reporting both numbers.
    if (auto e = caughtError<VudiriDarError>([] { VudiriDarSynthesizer::predictedDurations(std::vector<float>{2000.0f, 1.0f}); })) {
        EXPECT_EQ(e->kind(), VudiriDarError::Kind::acousticFramesExceedCap);
        EXPECT_EQ(e->have(), 2001);
        EXPECT_EQ(e->cap(), 2000);
    }
    // A NaN or an infinity anywhere in the list is refused as a non-finite model output, naming
    // the stage "postAlbert" and the output "duration".
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        if (auto e = caughtError<VudiriDarError>([&] { VudiriDarSynthesizer::predictedDurations(std::vector<float>{2.0f, bad, 3.0f}); })) {
            EXPECT_EQ(e->kind(), VudiriDarError::Kind::nonFiniteModelOutput);
            EXPECT_EQ(e->text(), "postAlbert");
            EXPECT_EQ(e->detail(), "duration");
        }
    }
}

}  // namespace
