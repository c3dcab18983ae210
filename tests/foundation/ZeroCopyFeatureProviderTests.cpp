/*
 * Checks that the zero-copy feature providers hand back the very array objects they were given,
 * and that the pointer comparisons prove no copy is made. Chain takes one named output of an
 * earlier prediction and exposes it under a new input name, and it returns null when that output
 * is absent. The diarizer variant also merges extra inputs, and the chained value replaces any
 * extra input of the same name. batchProvider pairs waveforms with masks by index. The last test
 * runs two scripted models end to end: a padded aligned array goes in and its values come out
 * through the chained provider unchanged apart from the second model's increment.
 */
#include <gtest/gtest.h>

#include "Platform/ml/ML.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/MLArrayUtils.hpp"
#include "Sonavex/foundation/ZeroCopyFeatureProvider.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"

using namespace sonavex;
using platform::MLMultiArrayDataType;
using testsupport::MLBundleWriter;
using testsupport::MLFeatureSpec;

namespace {

// Every array in these tests uses this float32 element type, and the model specs in the pipeline
// test declare the same type.
constexpr auto kZeroCopyF32 = MLMultiArrayDataType::float32;

// Builds a one-dimensional float32 array whose single dimension is the number of values given, so
// a list of {1, 2} gives an array of shape {2}.
std::shared_ptr<MLMultiArray> array(std::vector<float> values) {
    auto a = platform::MLMultiArray::make({static_cast<int64_t>(values.size())}, kZeroCopyF32);
    a->assign(values);
    return a;
}

}  // namespace

TEST(ZeroCopyFeatureProvider, HoldsValuesByReference) {
    auto a = array({1, 2});
    ZeroCopyFeatureProvider provider({{"x", a}, {"n", MLFeatureValue::fromInt64(3)}});
    EXPECT_EQ(provider.featureNames(), (std::set<std::string>{"n", "x"}));
    // EXPECT_EQ compares the shared pointers rather than their contents, so the test passes only
    // if the provider returns the same array object it was given.
    EXPECT_EQ(provider.featureValue("x")->multiArrayValue(), a);
    // An unknown feature name yields an empty optional rather than an error.
    EXPECT_FALSE(provider.featureValue("y").has_value());
    EXPECT_TRUE(ZeroCopyFeatureProvider({}).featureNames().empty());
    EXPECT_TRUE(ZeroCopyDiarizerFeatureProvider({}).featureNames().empty());
}

TEST(ZeroCopyFeatureProvider, ChainMovesOneOutputToTheNextInput) {
    auto out = array({4});
    platform::MLDictionaryFeatureProvider outputs({{"fbank_features", out}, {"other", array({0})}});
    // Only the renamed entry survives the chain, so the unrelated "other" output is dropped, as
    // the next check confirms.
    auto chained = ZeroCopyFeatureProvider::chain(outputs, "fbank_features", "features");
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"features"}));
    EXPECT_EQ(chained->featureValue("features")->multiArrayValue(), out);
    // When the source name is not among the outputs, chain returns nullptr instead of throwing.
    EXPECT_EQ(ZeroCopyFeatureProvider::chain(outputs, "missing", "features"), nullptr);

    auto mask = array({1});
    auto stale = array({9});
    // The extra inputs include a stale array under the same name as the chained target, which
    // tests which value takes precedence when names collide.
    auto diarizer = ZeroCopyDiarizerFeatureProvider::chain(outputs, "fbank_features", "fbank_features",
                                                           {{"weights", mask}, {"fbank_features", stale}});
    ASSERT_TRUE(diarizer);
    EXPECT_EQ(diarizer->featureNames(), (std::set<std::string>{"fbank_features", "weights"}));
    EXPECT_EQ(diarizer->featureValue("fbank_features")->multiArrayValue(), out);  // the chained value wins
    EXPECT_EQ(diarizer->featureValue("weights")->multiArrayValue(), mask);
    // A missing source name still yields nullptr even when extra inputs are supplied.
    EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(outputs, "missing", "x", {{"weights", mask}}), nullptr);
}

TEST(ZeroCopyFeatureProvider, BatchProviderPairsWaveformsWithMasks) {
    // Three waveforms but only two masks. The checks below expect two providers, so pairs are
    // formed by index and the unmatched third waveform is dropped.
    std::vector<std::shared_ptr<MLMultiArray>> waves{array({1}), array({2}), array({3})}, masks{array({0}), array({1})};
    auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1]->featureNames(), (std::set<std::string>{"mask", "waveform"}));
    EXPECT_EQ(batch[1]->featureValue("waveform")->multiArrayValue(), waves[1]);
    EXPECT_EQ(batch[1]->featureValue("mask")->multiArrayValue(), masks[1]);
    // With no waveforms, no pairs can be formed, so the result is empty whatever the masks are.
    EXPECT_TRUE(ZeroCopyDiarizerFeatureProvider::batchProvider({}, masks).empty());
}

TEST(ZeroCopyFeatureProvider, PipelineOfTwoModelsWithoutCopies) {
    // Registers the scripted kernels that the compiled bundles refer to by id, which must happen
    // before either model is loaded.
    testsupport::registerStandardKernels();
    platform::fs::TemporaryDirectory dir("zero-copy-test");
    // "FBank" echoes its padded aligned input; "Embedding" adds 1 to the features chained into it.
    const auto fbankPath = MLBundleWriter(testsupport::echoKernelId)
                               .input(MLFeatureSpec::array("audio", kZeroCopyF32, {1, 3, 5}))
                               .output(MLFeatureSpec::array("fbank_features", kZeroCopyF32, {1, 3, 5}))
                               .parameters(R"({"echo": {"fbank_features": "audio"}})")
                               .writeCompiled(dir.path(), "FBank");
    // The second model takes the chained features plus a weights input. Its parameters echo the
    // features to "embedding" and add 1 to them.
    const auto embeddingPath = MLBundleWriter(testsupport::echoKernelId)
                                   .input(MLFeatureSpec::array("fbank_features", kZeroCopyF32, {1, 3, 5}))
                                   .input(MLFeatureSpec::array("weights", kZeroCopyF32, {1, 3}))
                                   .output(MLFeatureSpec::array("embedding", kZeroCopyF32, {1, 3, 5}))
                                   .parameters(R"({"echo": {"embedding": "fbank_features"}, "add": 1})")
                                   .writeCompiled(dir.path(), "Embedding");
    auto fbank = platform::MLModel::load(fbankPath);
    auto embedding = platform::MLModel::load(embeddingPath);

    ANEMemoryOptimizer optimizer;
    // Each row holds five floats but is padded to sixteen, so the logical 1×3×5 elements are not
    // contiguous in memory.
    auto audio = optimizer.createAlignedArray({1, 3, 5}, kZeroCopyF32);  // padded rows: strides [48, 16, 1]
    std::vector<float> samples(15);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    // Fills the 15 logical elements with the values 0 to 14, so each value records its own logical
    // position.
    optimizer.optimizedCopy(samples, *audio, 0, true);
    prefetchToNeuralEngine(*audio);

    std::vector<std::shared_ptr<platform::MLFeatureProvider>> inputs;
    // Wraps the aligned array as the "audio" input without copying it, matching the name of the
    // first model's input spec.
    inputs.push_back(std::make_shared<ZeroCopyFeatureProvider>(std::map<std::string, MLFeatureValue>{{"audio", audio}}));
    auto fbankOut = fbank->predictions(inputs);
    ASSERT_EQ(fbankOut.size(), 1u);

    // The weights buffer is only needed to satisfy the second model's declared input; its values
    // play no part in the expected result.
    auto weights = optimizer.getPooledBuffer("weights", {1, 3}, kZeroCopyF32);
    auto next = ZeroCopyDiarizerFeatureProvider::chain(*fbankOut[0], "fbank_features", "fbank_features",
                                                       {{"weights", weights}});
    ASSERT_TRUE(next);
    // Pointer identity again: the provider fed to the second model holds the first model's output
    // array itself, not a copy of it.
    EXPECT_EQ(next->featureValue("fbank_features")->multiArrayValue(),
              fbankOut[0]->featureValue("fbank_features")->multiArrayValue());
    auto out = compatPrediction(*embedding, *next, {});
    auto values = out->featureValue("embedding")->multiArrayValue()->toFloatVector();
    // FBank echoes 0 to 14 and Embedding adds 1, so the element at logical index i must read i +
    // 1; for example, index 4 must read 5.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<float>(i) + 1);
}
