// The one callback that runs under a lock (a state's multi-array access) may call back into the state.
#include <gtest/gtest.h>

#include "Platform/ml/ML.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"

using namespace platform;
using sonavex::testsupport::MLBundleWriter;
using sonavex::testsupport::MLFeatureSpec;
namespace ts = sonavex::testsupport;

TEST(MLStateAccess, TheBodyMayReadOtherTensorsAndPredictWithTheState) {
    ts::registerStandardKernels();
    fs::TemporaryDirectory dir{"mlruntime-state-test"};
    constexpr auto f32 = MLMultiArrayDataType::float32;
    const auto path = MLBundleWriter(ts::stateCounterKernelId)
                          .state("k_cache0", f32, {2})
                          .state("v_cache0", f32, {2})
                          .output(MLFeatureSpec::array("k_cache0_out", f32, {2}))
                          .writeCompiled(dir.path(), "Counter");
    auto model = MLModel::load(path);
    auto state = model->makeState();
    double inner = -1, seenAfterPrediction = -1;
    state->withMultiArray("k_cache0", [&](MLMultiArray& k) {
        k.set(int64_t{0}, 5.0);
        state->withMultiArray("v_cache0", [&](MLMultiArray& v) { inner = v.get(int64_t{0}); });
        // A prediction from inside the body sees (and advances) the tensor the body holds.
        auto out = model->prediction(MLDictionaryFeatureProvider({}), *state);
        seenAfterPrediction = out->featureValue("k_cache0_out")->multiArrayValue()->get(int64_t{0});
        EXPECT_EQ(k.get(int64_t{0}), 6.0);
    });
    EXPECT_EQ(inner, 0.0);
    EXPECT_EQ(seenAfterPrediction, 6.0);
}
