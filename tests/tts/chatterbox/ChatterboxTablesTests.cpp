// The pieces both Chatterbox engines share: the seeded generator, the error texts, the constants, reading model
// outputs and seeding decode state, and the safetensors tables and voice files with every way they can be broken.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/dsp/Half.hpp"
#include "Platform/ml/Model.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxConstants.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxMLSupport.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxSafetensors.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxTables.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/chatterbox/SyntheticChatterbox.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;
using testing::caughtError;
using Synthetic = testsupport::SyntheticChatterbox;
using Kind = ChatterboxError::Kind;

// Runs call and checks that the ChatterboxError caught by caughtError has the given kind and
// detail; the checks run only when such an error was caught. The defaulted source_location
// captures the caller's position, so a failure reports the line of the call site instead of this
// helper.
void expectDetail(const std::function<void()>& call, Kind kind, const std::string& detail,
                  std::source_location where = std::source_location::current()) {
    if (auto e = caughtError<ChatterboxError>(call, where)) {
        EXPECT_EQ(e->kind(), kind) << "at line " << where.line();
        EXPECT_EQ(e->detail(), detail) << "at line " << where.line();
    }
}

// ---- Errors and constants --------------------------------------------------------------------------------------

TEST(ChatterboxErrorTest, Texts) {
    // 480 tokens ≈ 19.2 s works out to 25 speech tokens per second of audio; the text also names
    // the extended capacity as the way out.
    EXPECT_EQ(ChatterboxError::generationTooLong(600, 480).description(),
              "Generated 600 speech tokens but the usable budget is 480 \u2248 19.2 s of audio (the flow bucket "
              "minus the voice's prompt tokens); split the text or load ChatterboxNanoOutputCapacity.extended (Nano "
              "only)");
    // The text-length message names the prefill window and the voice's conditioning as the source
    // of the budget.
    EXPECT_EQ(ChatterboxError::textTooLong(250, 220).description(),
              "Text tokenizes to 250 BPE tokens but the usable budget is 220 (the prefill window minus the voice's "
              "conditioning); split the text");
    // Only the prefix and the fixed tail are compared, and the part between them is left free; the
    // tail lists the supported codes in alphabetical order.
    const std::string language = ChatterboxError::unsupportedLanguage("zh").description();
    EXPECT_EQ(language.rfind("Chatterbox language 'zh' ", 0), 0u) << language;
    const std::string tail = "(needs language-specific text preprocessing). Supported: ar, da, de, el, en, es, fi, "
                             "fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr";
    // Asserted first because substr with a start past the end throws; the unsigned difference
    // would wrap if the description were shorter than the tail.
    ASSERT_GE(language.size(), tail.size());
    EXPECT_EQ(language.substr(language.size() - tail.size()), tail);

    // Each factory must yield its kind and a description made of a fixed prefix followed by the
    // detail.
    const struct {
        ChatterboxError error;
        Kind kind;
        std::string description;
    } cases[] = {
        {ChatterboxError::downloadFailed("x"), Kind::downloadFailed, "Chatterbox download failed: x"},
        {ChatterboxError::modelNotFound("x"), Kind::modelNotFound, "Chatterbox model not found: x"},
        {ChatterboxError::malformedAsset("x"), Kind::malformedAsset, "Chatterbox asset is malformed: x"},
        {ChatterboxError::processingFailed("x"), Kind::processingFailed, "Chatterbox synthesis failed: x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.description(), c.description);
        // what() carries the same text as description(), and code() is the numeric value of the
        // kind.
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(c.error.code(), static_cast<long>(c.kind));
    }
}

// The two language sets are disjoint and case-sensitive: "EN" is not in the supported set.
TEST(ChatterboxConstantsTest, LanguageSets) {
    const auto& supported = ChatterboxConstants::supportedLanguages();
    const auto& unsupported = ChatterboxConstants::unsupportedLanguages();
    EXPECT_EQ(supported.size(), 18u);
    EXPECT_EQ(unsupported.size(), 5u);
    EXPECT_TRUE(supported.contains("en"));
    EXPECT_TRUE(supported.contains("tr"));
    EXPECT_FALSE(supported.contains("EN"));
    EXPECT_TRUE(unsupported.contains("zh"));
    for (const auto& code : unsupported) EXPECT_FALSE(supported.contains(code)) << code;
    // 2'097'152 is 2^21 elements.
    EXPECT_EQ(ChatterboxConstants::layerElements, 2'097'152);
}

// ---- Model outputs and decode state ----------------------------------------------------------------------------

std::shared_ptr<MLMultiArray> floatArray(std::vector<float>& memory, std::vector<int64_t> shape,
                                         std::vector<int64_t> strides) {
    // Builds a float32 array over memory.data() with the given shape and strides; the callers keep
    // the vector alive for as long as the array is read.
    return MLMultiArray::make(memory.data(), std::move(shape), MLMultiArrayDataType::float32, std::move(strides));
}

// floatBuffer returns the values in logical row-major order, whatever the outer strides are.
TEST(ChatterboxMLSupportTest, FloatBufferReadsThroughOuterStrides) {
    std::vector<float> dense = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(*floatArray(dense, {2, 3}, {3, 1})), dense);
    std::vector<float> padded = {1, 2, 3, -1, 4, 5, 6, -1};
    // A row stride of 4 skips the -1 padding at the end of each row.
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(*floatArray(padded, {2, 3}, {4, 1})), dense);
    // Outer dimensions transposed in memory: logical [i][j][k] lives at j*6 + i*3 + k.
    std::vector<float> transposed(12);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 3; ++k) transposed[j * 6 + i * 3 + k] = static_cast<float>(i * 100 + j * 10 + k);
    // With strides {3, 6, 1}, logical [1][0][2] sits at 0 × 6 + 1 × 3 + 2 = 5, where 102 was
    // stored; the result reads 102 in logical position 8.
    const auto values = ChatterboxMLSupport::floatBuffer(*floatArray(transposed, {2, 2, 3}, {3, 6, 1}));
    EXPECT_EQ(values, (std::vector<float>{0, 1, 2, 10, 11, 12, 100, 101, 102, 110, 111, 112}));

    // Half precision, padded rows.
    std::vector<uint16_t> halves(8);
    // Halves of 0, 0.5, ..., 3.5; with a row stride of 4, element 3 (1.5) is padding and element 7
    // (3.5) is never read.
    for (int i = 0; i < 8; ++i) halves[i] = platform::dsp::floatToHalf(static_cast<float>(i) * 0.5f);
    auto half = MLMultiArray::make(halves.data(), {2, 3}, MLMultiArrayDataType::float16, {4, 1});
    EXPECT_EQ(ChatterboxMLSupport::floatBuffer(*half), (std::vector<float>{0, 0.5f, 1, 2, 2.5f, 3}));
}

TEST(ChatterboxMLSupportTest, FloatBufferRefusals) {
    std::vector<float> memory(12);
    // The innermost stride must be 1; a stride of 2 is refused.
    expectDetail([&] { ChatterboxMLSupport::floatBuffer(*floatArray(memory, {2, 3}, {6, 2})); },
                 Kind::processingFailed, "innermost stride [6, 2] unsupported");
    auto ints = MLMultiArray::make({2, 3}, MLMultiArrayDataType::int32);
    // The int32 data type is refused and reported by its numeric code.
    expectDetail([&] { ChatterboxMLSupport::floatBuffer(*ints); }, Kind::processingFailed,
                 "unexpected MLMultiArray dataType 131104");
    auto scalar = MLMultiArray::make({}, MLMultiArrayDataType::float32);
    // A scalar has no strides at all and is refused in the same way.
    expectDetail([&] { ChatterboxMLSupport::floatBuffer(*scalar); }, Kind::processingFailed,
                 "innermost stride [] unsupported");
}

TEST(ChatterboxMLSupportTest, SeedStateWritesEachLayerAsHalves) {
    // The state holds float16 key tensors and float32 value tensors, the opposite of the input
    // types below, so both conversions are exercised.
    const auto makeState = [](int64_t kSize, int64_t vSize) {
        return std::make_shared<platform::MLState>(std::map<std::string, std::shared_ptr<MLMultiArray>>{
            {"kv_k_0", MLMultiArray::make({kSize}, MLMultiArrayDataType::float16)},
            {"kv_k_1", MLMultiArray::make({kSize}, MLMultiArrayDataType::float16)},
            {"kv_v_0", MLMultiArray::make({vSize}, MLMultiArrayDataType::float32)},
            {"kv_v_1", MLMultiArray::make({vSize}, MLMultiArrayDataType::float32)},
        });
    };
    // Keys: float32 with padded rows of 4 (three rows hold two layers of six); values: float16.
    std::vector<float> keyMemory(4 * 4, 1000);
    // Keys are stored as four padded rows of 4, with 1000 left in the padding; logical key i goes
    // to row i / 3, column i % 3, e.g. key 4 goes to keyMemory[5].
    auto keys = floatArray(keyMemory, {4, 3}, {4, 1});
    std::vector<float> expectedKeys(12);
    for (int i = 0; i < 12; ++i) {
        expectedKeys[i] = 0.1f * static_cast<float>(i + 1);
        keyMemory[(i / 3) * 4 + i % 3] = expectedKeys[i];
    }
    auto values = MLMultiArray::make({12}, MLMultiArrayDataType::float16);
    // float16 values holding -i / 3, rounded to half precision by set.
    for (int i = 0; i < 12; ++i) values->set(i, -static_cast<double>(i) / 3.0);

    auto state = makeState(6, 6);
    // With 2 layers of 6 elements, layer L receives elements L × 6 to L × 6 + 5 of both keys and
    // values.
    ChatterboxMLSupport::seedState(*state, *keys, *values, 2, 6);
    for (int layer = 0; layer < 2; ++layer) {
        // Key state tensors are float16, so they are compared as raw half bits against floatToHalf
        // of the expected keys.
        state->withMultiArray("kv_k_" + std::to_string(layer), [&](MLMultiArray& t) {
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(t.data<uint16_t>()[i], platform::dsp::floatToHalf(expectedKeys[layer * 6 + i]));
        });
        // get reads values numerically, so the float32 state can be compared with the float16
        // input without a conversion in the test.
        state->withMultiArray("kv_v_" + std::to_string(layer), [&](MLMultiArray& t) {
            for (int i = 0; i < 6; ++i) EXPECT_EQ(t.get(i), values->get(layer * 6 + i));
        });
    }

    // 3 layers × 6 elements = 18 is more than the 12 keys provided.
    expectDetail([&] { ChatterboxMLSupport::seedState(*state, *keys, *values, 3, 6); }, Kind::processingFailed,
                 "kv_k holds 12 values, expected at least 18");
    auto wrongSize = makeState(6, 5);
    // Each state tensor must hold exactly the per-layer count; 5 instead of 6 is refused, and the
    // message names the tensor.
    expectDetail([&] { ChatterboxMLSupport::seedState(*wrongSize, *keys, *values, 2, 6); }, Kind::processingFailed,
                 "state tensor kv_v_0 holds 5 values, expected 6");
    auto ints = MLMultiArray::make({12}, MLMultiArrayDataType::int32);
    // Values in int32 are refused by data type.
    expectDetail([&] { ChatterboxMLSupport::seedState(*state, *keys, *ints, 2, 6); }, Kind::processingFailed,
                 "unexpected MLMultiArray dataType 131104");
}

// ---- Safetensors -----------------------------------------------------------------------------------------------

std::string withHeader(const std::string& header, const std::string& data = "") {
    // Builds a file image: an 8-byte header length copied in host byte order, then the header
    // text, then the data region.
    std::string out(8, '\0');
    const uint64_t n = header.size();
    std::memcpy(out.data(), &n, 8);
    return out + header + data;
}

// Writes an arbitrary signed length followed by only the two bytes "{}", to test how the length
// field is checked.
std::string withLength(int64_t length) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &length, 8);
    return out + "{}";
}

// The file name "f.safetensors" is the prefix of each header error detail.
SafetensorsFile open(const std::string& bytes) { return SafetensorsFile(bytes, "f.safetensors"); }

TEST(SafetensorsTest, HeaderFailures) {
    const struct {
        const char* name;
        std::string bytes;
        std::string detail;
    } cases[] = {
        {"seven bytes", std::string(7, '\0'), "f.safetensors: truncated header"},
        {"length past the end", withLength(3), "f.safetensors: bad JSON header"},
        {"length 2^63-1", withLength(std::numeric_limits<int64_t>::max()),
         "f.safetensors: header length 9223372036854775807 exceeds 100000000"},
        // The cap: exactly 100 MB is allowed (and then runs past this file), one byte more is refused unread.
        {"length of 100 MB", withLength(100'000'000), "f.safetensors: bad JSON header"},
        {"length just over 100 MB", withLength(100'000'001), "f.safetensors: header length 100000001 exceeds 100000000"},
        {"no header text", withHeader(""), "f.safetensors: bad JSON header"},
        {"header not JSON", withHeader("{nope"), "f.safetensors: bad JSON header"},
        {"negative length", withLength(-1), "f.safetensors: bad JSON header"},
        {"array header", withHeader("[]"), "f.safetensors: bad JSON header"},
        {"entry not an object", withHeader(R"({"t": 1})"), "f.safetensors: entry t"},
        {"no dtype", withHeader(R"({"t": {"shape": [], "data_offsets": [0, 0]}})"), "f.safetensors: entry t"},
        {"dtype not a string", withHeader(R"({"t": {"dtype": 5, "shape": [], "data_offsets": [0, 0]}})"),
         "f.safetensors: entry t"},
        {"shape not a list", withHeader(R"({"t": {"dtype": "F32", "shape": 4, "data_offsets": [0, 0]}})"),
         "f.safetensors: entry t"},
        {"negative dimension", withHeader(R"({"t": {"dtype": "F32", "shape": [-1], "data_offsets": [0, 0]}})"),
         "f.safetensors: entry t"},
        {"fractional dimension", withHeader(R"({"t": {"dtype": "F32", "shape": [1.5], "data_offsets": [0, 0]}})"),
         "f.safetensors: entry t"},
        {"boolean dimension", withHeader(R"({"t": {"dtype": "F32", "shape": [true], "data_offsets": [0, 0]}})"),
         "f.safetensors: entry t"},
        {"no offsets", withHeader(R"({"t": {"dtype": "F32", "shape": []}})"), "f.safetensors: entry t"},
        {"offsets reversed", withHeader(R"({"t": {"dtype": "F32", "shape": [], "data_offsets": [10, 9]}})",
                                        std::string(10, 'x')),
         "f.safetensors: entry t"},
        {"negative begin", withHeader(R"({"t": {"dtype": "F32", "shape": [], "data_offsets": [-1, 4]}})", "xxxx"),
         "f.safetensors: entry t"},
        {"three offsets", withHeader(R"({"t": {"dtype": "F32", "shape": [], "data_offsets": [0, 4, 8]}})",
                                     std::string(8, 'x')),
         "f.safetensors: entry t"},
        {"end past the data", withHeader(R"({"t": {"dtype": "F32", "shape": [], "data_offsets": [0, 5]}})", "xxxx"),
         "f.safetensors: entry t"},
        {"offset beyond 64 bits",
         withHeader(R"({"t": {"dtype": "F32", "shape": [], "data_offsets": [0, 18446744073709551615]}})"),
         "f.safetensors: entry t"},
        // What the format's own reader refuses is refused here too, before any tensor is read.
        {"name given twice",
         withHeader(R"({"t": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]},)"
                    R"( "t": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}})",
                    std::string(8, 'x')),
         "f.safetensors: duplicate tensor 't'"},
        {"spans overlap",
         withHeader(R"({"a": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]},)"
                    R"( "b": {"dtype": "F32", "shape": [1], "data_offsets": [4, 8]}})",
                    std::string(8, 'x')),
         "f.safetensors: tensors 'a' and 'b' overlap"},
        {"one span inside another",
         withHeader(R"({"a": {"dtype": "F16", "shape": [1], "data_offsets": [2, 4]},)"
                    R"( "b": {"dtype": "F32", "shape": [2], "data_offsets": [0, 8]}})",
                    std::string(8, 'x')),
         "f.safetensors: tensors 'b' and 'a' overlap"},
        {"F16 of 3 bytes", withHeader(R"({"t": {"dtype": "F16", "shape": [], "data_offsets": [0, 3]}})", "xyz"),
         "f.safetensors: tensor 't' of dtype F16 and shape [] needs 2, its span holds 3"},
        {"I32 of 6 bytes", withHeader(R"({"t": {"dtype": "I32", "shape": [], "data_offsets": [0, 6]}})", "abcdef"),
         "f.safetensors: tensor 't' of dtype I32 and shape [] needs 4, its span holds 6"},
        {"BF16 of 3 bytes", withHeader(R"({"t": {"dtype": "BF16", "shape": [], "data_offsets": [0, 3]}})", "abc"),
         "f.safetensors: tensor 't' of dtype BF16 and shape [] needs 2, its span holds 3"},
        {"shape larger than the span",
         withHeader(R"({"t": {"dtype": "F32", "shape": [2, 3], "data_offsets": [0, 20]}})", std::string(20, 'x')),
         "f.safetensors: tensor 't' of dtype F32 and shape [2, 3] needs 24, its span holds 20"},
        // A dtype outside the format's list (names are case-sensitive) has no width to check the span against.
        {"unknown dtype", withHeader(R"({"t": {"dtype": "Q7", "shape": [1], "data_offsets": [0, 4]}})", "xxxx"),
         "f.safetensors: tensor 't' has unknown dtype 'Q7'"},
        {"lower-case dtype", withHeader(R"({"t": {"dtype": "f32", "shape": [1], "data_offsets": [0, 4]}})", "xxxx"),
         "f.safetensors: tensor 't' has unknown dtype 'f32'"},
        // The JSON reader stops at a NUL byte: whatever follows one would go unread.
        {"NUL then junk", withHeader(std::string("{}\0junk", 7)), "f.safetensors: bad JSON header"},
        // Nesting is refused before any tree is built: the format nests three levels.
        {"arrays nested 100,000 deep",
         withHeader(R"({"t": {"dtype": "F32", "shape": )" + std::string(100000, '[') + std::string(100000, ']') +
                    R"(, "data_offsets": [0, 0]}})"),
         "f.safetensors: bad JSON header"},
        {"element count beyond 64 bits",
         withHeader(R"({"t": {"dtype": "F32", "shape": [4611686018427387904, 4, 2], "data_offsets": [0, 4]}})", "xxxx"),
         "f.safetensors: tensor 't' of dtype F32 and shape [4611686018427387904, 4, 2] needs more bytes than a file "
         "holds, its span holds 4"},
    };
    // Every case must fail at construction with malformedAsset and exactly the listed detail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectDetail([&] { open(c.bytes); }, Kind::malformedAsset, c.detail);
    }
}

TEST(SafetensorsTest, EntriesAndElementReads) {
    // A metadata-only file opens; every lookup then fails.
    const auto empty = open(withHeader(R"({"__metadata__": {"format": "pt"}})"));
    expectDetail([&] { empty.entry("text_emb"); }, Kind::malformedAsset, "missing tensor 'text_emb'");

    // Extreme values check that reads round-trip exactly: the smallest float32 denormal, the
    // largest finite half, and the lowest int32.
    const std::vector<float> f32 = {1.5f, -2.25f, std::numeric_limits<float>::denorm_min()};
    const std::vector<float> f16 = {0.5f, 65504.0f, -3.0f};
    const std::vector<int32_t> i32 = {7, -8, std::numeric_limits<int32_t>::min()};
    // A 3-byte header keeps the data region on an odd address, so reads must not assume alignment.
    const std::string file = Synthetic::safetensors({
        {"a", "F32", {3}, Synthetic::f32Bytes(f32)},
        {"b", "F16", {3}, Synthetic::f16Bytes(f16)},
        {"c", "I32", {3}, Synthetic::i32Bytes(i32)},
        {"bf", "BF16", {2}, "abcd"},
        {"e", "F32", {0}, ""},
        {"odd", "U8", {3}, "xyz"},
    }, R"({"x": "y"})");
    const SafetensorsFile s = open(file);
    EXPECT_EQ(s.floatValues("a"), f32);
    EXPECT_EQ(s.floatValues("b"), f16);
    EXPECT_EQ(s.int32Values("c"), i32);
    // A zero-element tensor reads as an empty vector, not as an error.
    EXPECT_TRUE(s.floatValues("e").empty());
    // BF16 passes the span check at open, but the float reads refuse it.
    expectDetail([&] { s.floatValues("bf"); }, Kind::malformedAsset, "tensor 'bf': unsupported dtype BF16");
    // A dtype the float reads do not take is refused by them, an odd byte count before the dtype.
    expectDetail([&] { s.floatValues("odd"); }, Kind::malformedAsset, "tensor 'odd': 3 bytes not 2-aligned");
    // int32Values checks the declared dtype and refuses F32.
    expectDetail([&] { s.int32Values("a"); }, Kind::malformedAsset, "tensor 'a': expected I32, got F32");
    expectDetail([&] { s.floatValues("c2"); }, Kind::malformedAsset, "missing tensor 'c2'");

    // An empty tensor in the middle of the data region.
    const auto middle = open(withHeader(R"({"t": {"dtype": "F32", "shape": [0], "data_offsets": [10, 10]}})",
                                        std::string(12, 'x')));
    EXPECT_TRUE(middle.floatValues("t").empty());

    // Odd header lengths put F16 data at odd addresses.
    std::string header = R"({"h": {"dtype": "F16", "shape": [3], "data_offsets": [0, 6]}})";
    // The extra space makes the header length odd, so the F16 data starts at an odd address.
    header += " ";
    const auto oddStart = open(withHeader(header, Synthetic::f16Bytes(f16)));
    EXPECT_EQ(oddStart.floatValues("h"), f16);
}

// table folds every leading dimension into rows and keeps the last as columns, e.g. {2, 3, 4}
// gives 6 rows of 4; a scalar gives 1 × 1 and a one-dimensional {192} gives a single row.
TEST(SafetensorsTest, TableShapes) {
    const auto floats = [](size_t n) {
        std::vector<float> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
        return Synthetic::f32Bytes(v);
    };
    const struct {
        std::vector<int64_t> shape;
        size_t values;
        int64_t rows, cols;
    } good[] = {
        {{1, 1, 768}, 768, 1, 768}, {{2, 3, 4}, 24, 6, 4}, {{}, 1, 1, 1},      {{0, 768}, 0, 0, 768},
        {{1, 192}, 192, 1, 192},    {{192}, 192, 1, 192},  {{1, 34, 8}, 272, 34, 8}, {{1, 1}, 1, 1, 1},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(platform::formatShape(c.shape));
        const auto s = open(Synthetic::safetensors({{"t", "F32", c.shape, floats(c.values)}}));
        const auto t = s.table("t");
        EXPECT_EQ(t.rows, c.rows);
        EXPECT_EQ(t.cols, c.cols);
        EXPECT_EQ(t.values.size(), c.values);
        // Skipped for empty tables, where row(rows - 1) would address row -1; otherwise the last
        // value of the last row must be values - 1, which shows the values stay in row-major
        // order.
        if (c.values > 0) {
            EXPECT_EQ(t.row(t.rows - 1).back(), static_cast<float>(c.values - 1));
        }
    }
    // A shape that does not fit the data is refused when the file opens, before any table is made.
    const struct {
        std::vector<int64_t> shape;
        size_t values;
    } bad[] = {
        {{}, 2},
        {{2, 3}, 5},
        {{int64_t{1} << 62, 4, 2}, 1},
        {{int64_t{1} << 32, int64_t{1} << 32}, 1},
        {{3, int64_t{1} << 62}, 1},
    };
    // Shapes whose byte size differs from the data, or whose element product overflows 64 bits,
    // are refused when the file opens, and the detail starts with the shape prefix.
    for (const auto& c : bad) {
        SCOPED_TRACE(platform::formatShape(c.shape));
        const auto error = caughtError<ChatterboxError>(
            [&] { open(Synthetic::safetensors({{"t", "F32", c.shape, floats(c.values)}})); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), Kind::malformedAsset);
        EXPECT_TRUE(error->detail().starts_with("f.safetensors: tensor 't' of dtype F32 and shape ")) << error->detail();
    }
}

// Each test gets its own temporary directory, created in the member initializer and removed with
// its contents in TearDown; write stores a file there and returns its path.
class TablesFilesTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove_all(dir); }
    fs::path write(const std::string& name, const std::string& bytes) {
        platform::fs::writeFile(dir / name, bytes);
        return dir / name;
    }
    fs::path dir = platform::fs::makeTemporaryDirectory("chatterbox-tables");
};

TEST_F(TablesFilesTest, LoadValidateAndVoiceChecks) {
    // The default synthetic tables and voice load and validate together.
    const auto tables = ChatterboxTables::load(write("tables.safetensors", Synthetic::safetensors(Synthetic::tableTensors())));
    const auto voice = ChatterboxTables::loadVoice(write("voice.safetensors", Synthetic::safetensors(Synthetic::voiceTensors())));
    EXPECT_EQ(tables.textEmb.rows, 2454);
    EXPECT_EQ(tables.speechEmb.rows, 8194);
    EXPECT_EQ(tables.speechEmb.row(6561)[1], 102.0f);
    EXPECT_EQ(voice.condEmb.rows, 34);
    EXPECT_EQ(voice.promptTokens.size(), 10u);
    EXPECT_EQ(voice.promptFeat.rows, 20);
    EXPECT_EQ(voice.embedding.size(), 192u);
    EXPECT_NO_THROW(ChatterboxTables::validate(tables, voice));

    // A table one column or one row short fails the dimension check (only the sizes count).
    const auto sized = [](int64_t textRows, int64_t speechRows, int64_t textPosRows, int64_t speechPosRows,
                          int64_t width) {
        ChatterboxTables t;
        t.textEmb = {textRows, width, {}};
        t.speechEmb = {speechRows, width, {}};
        t.textPos = {textPosRows, width, {}};
        t.speechPos = {speechPosRows, width, {}};
        return t;
    };
    EXPECT_NO_THROW(ChatterboxTables::validate(sized(2454, 8194, 256, 1024, 1024), voice));
    // Each of these is one short in a single dimension, and each must be refused.
    for (const auto& small : {sized(2454, 8194, 256, 1024, 1023), sized(2453, 8194, 256, 1024, 1024),
                              sized(2454, 8193, 256, 1024, 1024), sized(2454, 8194, 255, 1024, 1024),
                              sized(2454, 8194, 256, 1023, 1024)})
        expectDetail([&] { ChatterboxTables::validate(small, voice); }, Kind::malformedAsset,
                     "tables dimensions mismatch");
    // A column too many is refused as well: validate requires the exact width, not a minimum.
    auto narrow = sized(2454, 8194, 256, 1024, 1024);
    narrow.speechPos.cols = 1025;
    expectDetail([&] { ChatterboxTables::validate(narrow, voice); }, Kind::malformedAsset, "tables dimensions mismatch");

    // Voice variants: the embedding may be [192] or [1, 192]; anything else must fail the voice check.
    const auto voiceWith = [&](const std::string& name, Synthetic::Tensor replacement) {
        auto tensors = Synthetic::voiceTensors();
        for (auto& t : tensors)
            if (t.name == name) t = std::move(replacement);
        return ChatterboxTables::loadVoice(write("v.safetensors", Synthetic::safetensors(tensors)));
    };
    std::vector<float> v192(192, 1.0f), v191(191, 1.0f), feat21(21 * 80, 0.0f), feat1002(1002 * 80, 0.0f);
    std::vector<int32_t> tokens501(501, 3);
    // A one-dimensional [192] embedding is accepted as well as [1, 192].
    EXPECT_NO_THROW(ChatterboxTables::validate(tables, voiceWith("embedding", {"embedding", "F32", {192}, Synthetic::f32Bytes(v192)})));
    // The default voice pairs 10 prompt tokens with 20 feature rows of 80. Refused here: a
    // 191-value embedding, 21 feature rows, rows 160 wide, and 501 tokens with 1002 rows, which
    // keeps two rows per token and is still refused.
    const ChatterboxTables::Voice badVoices[] = {
        voiceWith("embedding", {"embedding", "F32", {191}, Synthetic::f32Bytes(v191)}),
        voiceWith("prompt_feat", {"prompt_feat", "F32", {1, 21, 80}, Synthetic::f32Bytes(feat21)}),
        voiceWith("prompt_feat", {"prompt_feat", "F32", {1, 10, 160}, Synthetic::f32Bytes(std::vector<float>(1600))}),
        [&] {
            auto tensors = Synthetic::voiceTensors();
            tensors[1] = {"prompt_feat", "F32", {1, 1002, 80}, Synthetic::f32Bytes(feat1002)};
            tensors[2] = {"prompt_token", "I32", {501}, Synthetic::i32Bytes(tokens501)};
            return ChatterboxTables::loadVoice(write("v.safetensors", Synthetic::safetensors(tensors)));
        }(),
    };
    for (const auto& bad : badVoices)
        expectDetail([&] { ChatterboxTables::validate(tables, bad); }, Kind::malformedAsset, "voice dimensions mismatch");

    // The first failing tensor ends the load, in field order.
    auto tensors = Synthetic::tableTensors(300, 10, 10, 10, 8);
    tensors.erase(tensors.begin() + 1);
    expectDetail([&] { ChatterboxTables::load(write("t.safetensors", Synthetic::safetensors(tensors))); },
                 Kind::malformedAsset, "missing tensor 'speech_emb'");
    auto voiceTensors = Synthetic::voiceTensors();
    // Only the dtype label changes; the 4-byte elements still fit F32, so the file opens and the
    // int32 read of prompt_token is what refuses it.
    voiceTensors[2].dtype = "F32";
    expectDetail([&] { ChatterboxTables::loadVoice(write("v.safetensors", Synthetic::safetensors(voiceTensors))); },
                 Kind::malformedAsset, "tensor 'prompt_token': expected I32, got F32");
    // A missing file is the file system's error.
    EXPECT_THROW(ChatterboxTables::load(dir / "absent.safetensors"), platform::Error);
}

}  // namespace
}  // namespace sonavex
