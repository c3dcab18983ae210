/*
 * Exercises the ML model runtime end to end: a test helper writes model bundles into a temporary
 * directory, the runtime loads them and runs them through kernels registered by id, and the tests
 * check what comes back. Areas covered are model descriptions, input validation and its exact
 * error text, caller-supplied output backings, state shared across functions and threads, package
 * compilation, cancellation, the kernel output contract and reuse of output arrays. Each fixture
 * test first registers the standard kernels. Most failures are checked by comparing the whole
 * message returned by errorText.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/ml/ComputeUnitsName.hpp"
#include "Platform/ml/ML.hpp"
#include "Platform/ml/OutputPool.hpp"
#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Files.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/ExpectError.hpp"

using namespace platform;
using sonavex::testing::caughtError;
using sonavex::testsupport::MLBundleWriter;
using sonavex::testsupport::MLFeatureSpec;
using sonavex::testsupport::ScriptedKernel;
namespace ts = sonavex::testsupport;

namespace {

constexpr auto f16 = MLMultiArrayDataType::float16;
constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto i32 = MLMultiArrayDataType::int32;

// Makes an array of the given shape and data type and fills it with assign. Float literals
// therefore also seed int32 and float16 arrays, as in floats({1}, {7}, i32).
std::shared_ptr<MLMultiArray> floats(std::vector<int64_t> shape, std::vector<float> values,
                                     MLMultiArrayDataType type = f32) {
    auto a = MLMultiArray::make(std::move(shape), type);
    a->assign(values);
    return a;
}

// Wraps a name-to-value map as the feature provider that prediction takes.
MLDictionaryFeatureProvider inputs(std::map<std::string, MLFeatureValue> values) {
    return MLDictionaryFeatureProvider(std::move(values));
}

// Runs fn and returns the description of the Error it throws, or "(no error)" if it returns
// normally. A test can then compare a whole message in one EXPECT_EQ. An exception not caught here
// escapes and fails the test.
template <class Fn>
std::string errorText(Fn&& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.description();
    }
    return "(no error)";
}

// SetUp registers the standard kernels before every test, so bundles that name echoKernelId or
// stateCounterKernelId can load. Each test gets its own temporary directory in dir.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override { ts::registerStandardKernels(); }

    // Writes a compiled echo bundle with inputs x (float32 [2, 3]) and y (int32 [1]) and outputs
    // x_out and y_out of the same shapes. The default name "Echo" is the one that appears in the
    // expected error messages.
    std::filesystem::path echoBundle(const std::string& name = "Echo") {
        return MLBundleWriter(ts::echoKernelId)
            .input(MLFeatureSpec::array("x", f32, {2, 3}))
            .input(MLFeatureSpec::array("y", i32, {1}))
            .output(MLFeatureSpec::array("x_out", f32, {2, 3}))
            .output(MLFeatureSpec::array("y_out", i32, {1}))
            .writeCompiled(dir.path(), name);
    }

    // Temporary directory that holds every bundle a test writes.
    fs::TemporaryDirectory dir{"mlruntime-test"};
};

}  // namespace

TEST_F(ModelTest, LoadedBundleDescribesItselfAndRecordsItsConfiguration) {
    MLModelMetadata meta;
    meta.author = "Sonavex";
    meta.versionString = "2.1";
    // audio accepts either of two enumerated shapes. weights accepts [1, n] with n ≥ 1 and no
    // upper limit. language is an optional string.
    const auto path = MLBundleWriter(ts::echoKernelId)
                          .input(MLFeatureSpec::enumerated("audio", f32, {{1, 160000}, {1, 80000}}))
                          .input(MLFeatureSpec::ranged("weights", f16, {1, 589}, {{1, 1}, {1, std::nullopt}}))
                          .input(MLFeatureSpec::scalar("language", MLFeatureType::string).makeOptional())
                          .output(MLFeatureSpec::array("audio_out", f32, {1, 160000}))
                          .metadata(meta)
                          .creatorDefined("fifo_len", "40")
                          .creatorDefined("config", "{\"frame_hz\": 10}")
                          .writeCompiled(dir.path(), "FBank");

    MLModelConfiguration config;
    config.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    config.allowLowPrecisionAccumulationOnGPU = true;
    // The configuration passed to load is kept on the model and read back through configuration().
    auto model = MLModel::load(path, config);

    EXPECT_EQ(model->name(), "FBank");
    EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    // The enumeration's raw value is fixed at 3, so stored numbers keep their meaning.
    EXPECT_EQ(static_cast<int64_t>(MLComputeUnits::cpuAndNeuralEngine), 3);

    const auto& d = model->modelDescription();
    ASSERT_EQ(d.inputDescriptionsByName.size(), 3u);
    const auto& audio = d.inputDescriptionsByName.at("audio");
    EXPECT_EQ(audio.type, MLFeatureType::multiArray);
    // For an enumerated input the reported shape is the first enumerated one, [1, 160000].
    EXPECT_EQ(audio.multiArrayConstraint->shape, (std::vector<int64_t>{1, 160000}));
    EXPECT_EQ(audio.multiArrayConstraint->shapeConstraint.type, MLMultiArrayShapeConstraint::Type::enumerated);
    EXPECT_EQ(audio.multiArrayConstraint->shapeConstraint.enumeratedShapes.size(), 2u);
    const auto& weights = d.inputDescriptionsByName.at("weights").multiArrayConstraint;
    EXPECT_EQ(weights->dataType, f16);
    // The pair {1, nullopt} becomes a size range with lower bound 1 and no upper bound.
    EXPECT_EQ(weights->shapeConstraint.sizeRangeForDimension[1].lower, 1);
    EXPECT_FALSE(weights->shapeConstraint.sizeRangeForDimension[1].upper.has_value());
    EXPECT_TRUE(d.inputDescriptionsByName.at("language").isOptional);
    EXPECT_EQ(d.inputDescriptionsByName.at("language").type, MLFeatureType::string);
    // A bundle written without states or functions reports no states and no function name.
    EXPECT_TRUE(d.stateDescriptionsByName.empty());
    EXPECT_FALSE(d.functionName.has_value());
    EXPECT_EQ(d.metadata.author, "Sonavex");
    EXPECT_EQ(d.metadata.versionString, "2.1");
    // Only author and version were set, so the license stays empty.
    EXPECT_FALSE(d.metadata.license.has_value());
    ASSERT_TRUE(d.metadata.creatorDefined.has_value());
    EXPECT_EQ(d.metadata.creatorDefined->at("fifo_len"), "40");
    EXPECT_EQ(d.metadata.creatorDefined->at("config"), "{\"frame_hz\": 10}");

    // Raw compute-unit values outside the known cases are kept as they are.
    config.computeUnits = static_cast<MLComputeUnits>(9);
    // A compute-unit value outside the known cases does not stop the load either.
    EXPECT_EQ(static_cast<int64_t>(MLModel::load(path, config)->configuration().computeUnits), 9);
}

TEST_F(ModelTest, PredictsAndValidatesInputs) {
    auto model = MLModel::load(echoBundle());
    auto x = floats({2, 3}, {1, 2, 3, 4, 5, 6});
    auto y = floats({1}, {7}, i32);
    // The undeclared input "extra" is ignored: the outputs are exactly the two declared names.
    auto out = model->prediction(inputs({{"x", x}, {"y", y}, {"extra", MLFeatureValue::fromInt64(1)}}));
    EXPECT_EQ(out->featureNames(), (std::set<std::string>{"x_out", "y_out"}));
    EXPECT_EQ(out->featureValue("x_out")->multiArrayValue()->toFloatVector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(out->featureValue("y_out")->multiArrayValue()->dataType(), i32);

    struct Case {
        const char* what;
        std::map<std::string, MLFeatureValue> values;
        std::string message;
    };
    // Input names are case-sensitive, so "Y" does not satisfy y and is reported as y missing. Rank
    // and shape mismatches share one message that prints both shapes.
    const std::vector<Case> cases = {
        {"missing input", {{"x", x}}, "Model \"Echo\": required input \"y\" is missing."},
        {"misspelled input", {{"x", x}, {"Y", y}}, "Model \"Echo\": required input \"y\" is missing."},
        {"wrong feature type",
         {{"x", x}, {"y", MLFeatureValue::fromInt64(7)}},
         "Model \"Echo\": input \"y\" must be multiArray, not int64."},
        {"wrong shape",
         {{"x", floats({3, 2}, {1, 2, 3, 4, 5, 6})}, {"y", y}},
         "Model \"Echo\": input \"x\" has shape [3, 2] but the model accepts [2, 3]."},
        {"wrong rank",
         {{"x", floats({6}, {1, 2, 3, 4, 5, 6})}, {"y", y}},
         "Model \"Echo\": input \"x\" has shape [6] but the model accepts [2, 3]."},
    };
    // Each case runs twice: once to compare the text, once to check the error code and domain.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(errorText([&] { model->prediction(inputs(c.values)); }), c.message);
        try {
            model->prediction(inputs(c.values));
        } catch (const MLModelError& e) {
            // Every input-validation failure here carries the featureType code.
            EXPECT_EQ(e.errorCode(), MLModelError::Code::featureType);
            EXPECT_EQ(e.domain(), "platform.ml.MLModelError");
        }
    }

    // Another data type is converted to the declared one, as the runtime does.
    auto half = floats({2, 3}, {0.5, 1, 1.5, 2, 2.5, 3}, f16);
    out = model->prediction(inputs({{"x", half}, {"y", y}}));
    // The result keeps the declared float32 type, and the half-precision values survive the
    // conversion exactly.
    EXPECT_EQ(out->featureValue("x_out")->multiArrayValue()->dataType(), f32);
    EXPECT_EQ(out->featureValue("x_out")->multiArrayValue()->toFloatVector(),
              (std::vector<float>{0.5, 1, 1.5, 2, 2.5, 3}));
}

TEST_F(ModelTest, ShapeConstraintsAcceptAndRejectAsDeclared) {
    // e must be [1, 2] or [1, 4]. r has dimension 0 fixed at 1 and dimension 1 between 2 and 5. u
    // is rank 1 with a size of at least 2 and no upper bound.
    const auto path = MLBundleWriter(ts::echoKernelId)
                          .input(MLFeatureSpec::enumerated("e", f32, {{1, 2}, {1, 4}}))
                          .input(MLFeatureSpec::ranged("r", f32, {1, 3}, {{1, 1}, {2, 5}}))
                          .input(MLFeatureSpec::ranged("u", f32, {2}, {{2, std::nullopt}}))
                          .output(MLFeatureSpec::array("e_out", f32, {1, 2}))
                          .writeCompiled(dir.path(), "Flexible");
    auto model = MLModel::load(path);
    struct Case {
        std::vector<int64_t> e, r, u;
        std::string error;  // empty: accepted
    };
    // Both range ends are inclusive: r [1, 2] and [1, 5] are accepted and [1, 6] is not. u [1000]
    // passes because there is no upper bound. The messages print an enumeration as "one of", a
    // range as "2...5", a fixed size as its number and an open range as "2...".
    const std::vector<Case> cases = {
        {{1, 2}, {1, 3}, {2}, ""},
        {{1, 4}, {1, 5}, {1000}, ""},
        {{1, 2}, {1, 2}, {2}, ""},
        {{1, 3}, {1, 3}, {2}, "Model \"Flexible\": input \"e\" has shape [1, 3] but the model accepts one of [1, 2], [1, 4]."},
        {{1, 2}, {1, 6}, {2}, "Model \"Flexible\": input \"r\" has shape [1, 6] but the model accepts [1, 2...5]."},
        {{1, 2}, {2, 3}, {2}, "Model \"Flexible\": input \"r\" has shape [2, 3] but the model accepts [1, 2...5]."},
        {{1, 2}, {1, 3}, {1}, "Model \"Flexible\": input \"u\" has shape [1] but the model accepts [2...]."},
        {{1, 2}, {1, 3}, {2, 1}, "Model \"Flexible\": input \"u\" has shape [2, 1] but the model accepts [2...]."},
    };
    for (const auto& c : cases) {
        // Only the shape matters to these checks, so the arrays are left with their initial
        // contents.
        auto make = [](const std::vector<int64_t>& s) { return MLMultiArray::make(s, f32); };
        auto provider = inputs({{"e", make(c.e)}, {"r", make(c.r)}, {"u", make(c.u)}});
        if (c.error.empty()) {
            auto out = model->prediction(provider);
            // The echo output takes the input's shape, not the declared [1, 2]: an input e of [1,
            // 4] yields an e_out of [1, 4].
            EXPECT_EQ(out->featureValue("e_out")->multiArrayValue()->shape(), c.e);
        } else {
            EXPECT_EQ(errorText([&] { model->prediction(provider); }), c.error);
        }
    }
}

TEST_F(ModelTest, OutputBackingsReceiveTheOutputAndAreReturned) {
    auto model = MLModel::load(echoBundle());
    auto x = floats({2, 3}, {1, 2, 3, 4, 5, 6});
    auto y = floats({1}, {9}, i32);

    // A padded backing over caller memory: the output lands in the logical elements, the padding is untouched.
    std::vector<float> memory(8, -1.0f);
    // Strides {4, 1} put element (i, j) at memory[i * 4 + j]. Row 1 therefore starts at index 4,
    // and indices 3 and 7 are padding that must keep −1.
    auto padded = MLMultiArray::make(memory.data(), {2, 3}, f32, {4, 1});
    // A backing of another data type is converted into.
    auto yBacking = MLMultiArray::make({1}, MLMultiArrayDataType::float64);
    MLPredictionOptions options;
    options.outputBackings = {{"x_out", padded}, {"y_out", yBacking}};
    auto out = model->prediction(inputs({{"x", x}, {"y", y}}), options);
    // The returned features are the very backing objects passed in, not copies.
    EXPECT_EQ(out->featureValue("x_out")->multiArrayValue(), padded);
    EXPECT_EQ(out->featureValue("y_out")->multiArrayValue(), yBacking);
    EXPECT_EQ(memory, (std::vector<float>{1, 2, 3, -1, 4, 5, 6, -1}));
    // The int32 value 9 is converted into the float64 backing.
    EXPECT_EQ(yBacking->get(int64_t{0}), 9.0);

    // A backing of the wrong shape is refused with a clear message.
    options.outputBackings = {{"x_out", MLMultiArray::make({3, 2}, f32)}};
    EXPECT_EQ(errorText([&] { model->prediction(inputs({{"x", x}, {"y", y}}), options); }),
              "Output backing for \"x_out\" of model \"Echo\" has shape [3, 2] but the model produces [2, 3].");
    // A backing named after an output the model lacks is refused rather than ignored.
    options.outputBackings = {{"nope", padded}};
    EXPECT_EQ(errorText([&] { model->prediction(inputs({{"x", x}, {"y", y}}), options); }),
              "Model \"Echo\": an output backing names \"nope\", which the model does not produce.");
}

TEST_F(ModelTest, BackingsMayAliasInputsOfTheSameCall) {
    // The state-update pattern: each output is backed by the very array that feeds an input.
    const auto path = MLBundleWriter(ts::echoKernelId)
                          .input(MLFeatureSpec::array("h", f32, {4}))
                          .input(MLFeatureSpec::array("c", f32, {4}))
                          .output(MLFeatureSpec::array("h_out", f32, {4}))
                          .output(MLFeatureSpec::array("c_out", f32, {4}))
                          .parameters(R"({"echo": {"h_out": "c", "c_out": "h"}, "add": 1})")
                          .writeCompiled(dir.path(), "Swap");
    auto model = MLModel::load(path);
    auto h = floats({4}, {1, 2, 3, 4});
    auto c = floats({4}, {10, 20, 30, 40});
    MLPredictionOptions options;
    options.outputBackings = {{"h_out", h}, {"c_out", c}};
    auto out = model->prediction(inputs({{"h", h}, {"c", c}}), options);
    EXPECT_EQ(out->featureValue("h_out")->multiArrayValue(), h);
    EXPECT_EQ(h->toFloatVector(), (std::vector<float>{11, 21, 31, 41}));
    // c holds the original h + 1, i.e. {2, 3, 4, 5}. Had h been overwritten first, it would read
    // {12, 22, 32, 42}.
    EXPECT_EQ(c->toFloatVector(), (std::vector<float>{2, 3, 4, 5}));
}

TEST_F(ModelTest, TwoFunctionBundleSharesOneState) {
    MLBundleWriter writer(ts::stateCounterKernelId);
    // Both states are float16 [2, 3]. prefill takes an increment and returns nothing, and generate
    // returns k_cache0_out. Without a function name in the configuration, generate is loaded.
    writer.state("k_cache0", f16, {2, 3})
        .state("v_cache0", f16, {2, 3})
        .function("prefill", {MLFeatureSpec::array("increment", f32, {1})}, {})
        .function("generate", {}, {MLFeatureSpec::array("k_cache0_out", f32, {2, 3})})
        .defaultFunction("generate");
    const auto path = writer.writeCompiled(dir.path(), "pocket_state");

    MLModelConfiguration prefillConfig, generateConfig;
    prefillConfig.functionName = "prefill";
    generateConfig.functionName = "generate";
    // Two models over one path, each bound to one function through the configuration.
    auto prefill = MLModel::load(path, prefillConfig);
    auto generate = MLModel::load(path, generateConfig);
    EXPECT_EQ(prefill->modelDescription().functionName, "prefill");
    // functionNames lists every function in the order they were declared.
    EXPECT_EQ(generate->modelDescription().functionNames, (std::vector<std::string>{"prefill", "generate"}));
    EXPECT_EQ(MLModel::load(path)->modelDescription().functionName, "generate");
    EXPECT_EQ(prefill->modelDescription().stateDescriptionsByName.at("k_cache0").stateConstraint->dataType, f16);

    // A state made by the generate model is used by prefill too, which is what lets the two
    // functions share caches.
    auto state = generate->makeState();
    EXPECT_EQ(state->stateNames(), (std::vector<std::string>{"k_cache0", "v_cache0"}));
    // Write the state through its multi-array access (half precision, rounded), as engines seed caches.
    state->withMultiArray("k_cache0", [](MLMultiArray& k) {
        EXPECT_EQ(k.dataType(), f16);
        // Index {1, 2} in a row-major [2, 3] array is flat element 5, which is read back as k[5]
        // below.
        k.set({1, 2}, 0.1);
    });

    prefill->prediction(inputs({{"increment", floats({1}, {2})}}), *state);
    // Element 0 goes 0 → 2 after prefill → 3 after generate.
    auto out = generate->prediction(inputs({}), *state);  // adds 1 more
    auto k = out->featureValue("k_cache0_out")->multiArrayValue()->toFloatVector();
    EXPECT_EQ(k[0], 3.0f);
    auto half = [](double v) { return static_cast<double>(static_cast<_Float16>(v)); };
    // Rounding to half precision happens at each step: on writing 0.1, after adding 2 and after
    // adding 1. The expected value repeats that chain.
    EXPECT_EQ(k[5], static_cast<float>(half(half(half(0.1) + 2) + 1)));
    // v_cache0 was incremented by the same two calls, so the kernel adds to every state, not just
    // the one it outputs.
    state->withMultiArray("v_cache0", [](MLMultiArray& v) { EXPECT_EQ(v.get({0, 0}), 3.0); });

    // A stateful model needs a state; a stateless one refuses one; a state of another bundle is refused.
    EXPECT_EQ(errorText([&] { generate->prediction(inputs({})); }),
              "Model \"pocket_state\" is stateful: predict with a state made by makeState().");
    auto echo = MLModel::load(echoBundle());
    // A model without states cannot make one.
    EXPECT_THROW(echo->makeState(), MLModelError);
    // This bundle has a state with the same name but shape [4]. A state made from it is refused by
    // generate.
    const auto otherPath =
        MLBundleWriter(ts::stateCounterKernelId).state("k_cache0", f16, {4}).writeCompiled(dir.path(), "Other");
    auto foreign = MLModel::load(otherPath)->makeState();
    EXPECT_THROW(generate->prediction(inputs({}), *foreign), MLModelError);
    // Naming a state the bundle does not have is an error rather than a no-op.
    EXPECT_THROW(state->withMultiArray("nope", [](MLMultiArray&) {}), MLModelError);

    MLModelConfiguration missing;
    missing.functionName = "decode";
    // The load error lists the bundle's functions in declaration order.
    EXPECT_EQ(errorText([&] { MLModel::load(path, missing); }),
              "Failed to load model \"pocket_state\": the bundle has no function \"decode\" (functions: prefill, "
              "generate).");
    // A single-function bundle also refuses any function name.
    EXPECT_THROW(MLModel::load(echoBundle(), missing), MLModelError);
}

TEST_F(ModelTest, BatchPredictionRunsEveryInputInOrder) {
    auto model = MLModel::load(echoBundle());
    std::vector<std::shared_ptr<MLFeatureProvider>> batch;
    // Batch entry i fills x with the value i, so each result shows which input produced it.
    for (int i = 0; i < 3; ++i) {
        batch.push_back(std::make_shared<MLDictionaryFeatureProvider>(std::map<std::string, MLFeatureValue>{
            {"x", floats({2, 3}, std::vector<float>(6, static_cast<float>(i)))}, {"y", floats({1}, {1}, i32)}}));
    }
    auto results = model->predictions(batch);
    ASSERT_EQ(results.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Element 5 of result i equals i, which shows the results come back in input order.
        EXPECT_EQ(results[i]->featureValue("x_out")->multiArrayValue()->get(int64_t{5}), i);
    }
    // An empty batch returns an empty result without error.
    EXPECT_TRUE(model->predictions({}).empty());
}

TEST_F(ModelTest, CancellationIsCheckedBeforeEachPrediction) {
    ScriptedKernel kernel("test.cancel.count");
    // One scripted step, so callCount shows how many predictions reached the kernel.
    kernel.then({{"out", {1}}});
    const auto path = MLBundleWriter(kernel.id())
                          .input(MLFeatureSpec::array("x", f32, {1}))
                          .output(MLFeatureSpec::array("out", f32, {1}))
                          .writeCompiled(dir.path(), "Counter");
    auto model = MLModel::load(path);
    auto provider = std::make_shared<MLDictionaryFeatureProvider>(
        std::map<std::string, MLFeatureValue>{{"x", MLMultiArray::make({1}, f32)}});

    CancellationToken token;
    // The scope ties the token to this thread for as long as the scope lives, and the prediction
    // calls below see its cancellation.
    CancellationScope scope(token);
    // Before cancel the prediction runs, making the kernel's one call.
    model->prediction(*provider);
    token.cancel();
    EXPECT_THROW(model->prediction(*provider), CancellationError);
    EXPECT_THROW(model->predictions({provider, provider}), CancellationError);
    // Still 1: neither the cancelled single call nor the batch reached the kernel.
    EXPECT_EQ(kernel.callCount(), 1);
}

TEST_F(ModelTest, LoadFailuresAreClear) {
    // The model name in the message is the bundle's file name without its extension.
    EXPECT_EQ(errorText([&] { MLModel::load(dir.path() / "Missing.mlmodelc"); }),
              "Failed to load model \"Missing\": no compiled model bundle at " +
                  (dir.path() / "Missing.mlmodelc").string() + ".");

    // A bundle naming a kernel id that nothing registered fails at load, not at prediction.
    const auto unknown = MLBundleWriter("vendor.neural-engine-program").writeCompiled(dir.path(), "Encoder");
    EXPECT_EQ(errorText([&] { MLModel::load(unknown); }),
              "Failed to load model \"Encoder\": its kernel \"vendor.neural-engine-program\" is not registered in this "
              "process.");
    try {
        MLModel::load(unknown);
    } catch (const MLModelError& e) {
        // An unregistered kernel is reported with the customModel code.
        EXPECT_EQ(e.errorCode(), MLModelError::Code::customModel);
    }

    // A damaged manifest no longer matches coremldata.bin.
    const auto damaged = echoBundle("Damaged");
    // The manifest is replaced after writing, so it no longer matches the header written with the
    // original one.
    fs::writeFile(damaged / "model.json", "{\"kernel\": \"test.echo\"}");
    EXPECT_EQ(errorText([&] { MLModel::load(damaged); }),
              "Failed to load model \"Damaged\": model.json does not match coremldata.bin (the bundle is damaged).");
    // With the header gone, the message changes to report it missing.
    fs::removeAll(damaged / "coremldata.bin");
    EXPECT_EQ(errorText([&] { MLModel::load(damaged); }),
              "Failed to load model \"Damaged\": " + damaged.string() + " has no coremldata.bin.");

    // A well-formed header over a malformed manifest.
    const std::string bad = R"({"kernel": "test.echo", "inputs": [{"name": "x", "dataType": "float8", "shape": [1]}]})";
    const auto malformed = dir.path() / "Malformed.mlmodelc";
    fs::createDirectories(malformed);
    fs::writeFile(malformed / "model.json", bad);
    // The header is built from this exact manifest, so the match check passes and loading reaches
    // the parser, which rejects the unknown data type.
    fs::writeFile(malformed / "coremldata.bin", MLModel::compiledBundleHeader(bad));
    EXPECT_EQ(errorText([&] { MLModel::load(malformed); }),
              "Failed to load model \"Malformed\": model.json is malformed: input \"x\" has unknown data type "
              "\"float8\".");

    // An uncompiled package is refused by load. It has to go through compileModel first.
    const auto package = MLBundleWriter(ts::echoKernelId).writePackage(dir.path(), "Raw");
    EXPECT_EQ(errorText([&] { MLModel::load(package); }),
              "Failed to load model \"Raw\": " + package.string() + " is an uncompiled package; compile it first.");
}

TEST_F(ModelTest, CompilingAPackageMakesANewTemporaryBundle) {
    // The package carries program text and a weight file of two raw bytes, which compilation must
    // copy unchanged.
    const auto package = MLBundleWriter(ts::echoKernelId)
                             .input(MLFeatureSpec::array("x", f32, {2}))
                             .output(MLFeatureSpec::array("x_out", f32, {2}))
                             .mil("program(1.0)\n")
                             .file("weights/weight.bin", std::string("\x01\x02", 2))
                             .writePackage(dir.path(), "Sortformer");
    // The compiled bundle is named after the package with the .mlmodelc extension. It is created
    // outside the package's directory.
    const auto compiled = MLModel::compileModel(package);
    EXPECT_EQ(compiled.filename(), "Sortformer.mlmodelc");
    EXPECT_FALSE(fs::isWithin(dir.path(), compiled));
    EXPECT_EQ(fs::readFile(compiled / "weights" / "weight.bin"), std::string("\x01\x02", 2));
    auto model = MLModel::load(compiled);
    auto out = model->prediction(inputs({{"x", floats({2}, {3, 4})}}));
    EXPECT_EQ(out->featureValue("x_out")->multiArrayValue()->toFloatVector(), (std::vector<float>{3, 4}));
    // A second compile makes a second bundle; the caller may move one away and keep it.
    const auto again = MLModel::compileModel(package);
    // Each compile makes a new path, so two compiles of one package do not collide.
    EXPECT_NE(again, compiled);
    // moveNoReplace is used because the kept bundle must not overwrite an existing one.
    fs::moveNoReplace(again, dir.path() / "Kept.mlmodelc");
    EXPECT_NO_THROW(MLModel::load(dir.path() / "Kept.mlmodelc"));

    // A single manifest file compiles too.
    const auto single = dir.path() / "Single.mlmodel";
    fs::writeFile(single, MLBundleWriter(ts::echoKernelId).manifestJson());
    EXPECT_NO_THROW(MLModel::load(MLModel::compileModel(single)));

    // Unparseable JSON and a nonexistent package path both fail with MLModelError.
    fs::writeFile(single, "not json");
    EXPECT_THROW(MLModel::compileModel(single), MLModelError);
    EXPECT_THROW(MLModel::compileModel(dir.path() / "Nothing.mlpackage"), MLModelError);
}

TEST_F(ModelTest, KernelFactorySeesTheBundleAndErrorsPassThrough) {
    std::string seenParameters, seenMil, seenWeight;
    // The factory runs at load time with the bundle's parameters, program text and path. Weights
    // read here are read once per load.
    registerMLKernelFactory("test.factory", [&](const MLKernelLoadContext& context) -> MLKernel {
        seenParameters = context.parametersJson;
        seenMil = context.milText.value_or("");
        seenWeight = fs::readFile(context.bundlePath / "w.bin");
        if (seenWeight == "bad") throw std::runtime_error("weights are corrupt");
        // The kernel the factory returns throws its own MLModelError, whose message reaches the
        // caller unchanged.
        return [](MLKernelInvocation&) { throw MLModelError(MLModelError::Code::generic, "kernel says no"); };
    });
    MLBundleWriter writer("test.factory");
    writer.output(MLFeatureSpec::array("y", f32, {1})).parameters(R"({"scale": 2})").mil("main").file("w.bin", "ok");
    auto model = MLModel::load(writer.writeCompiled(dir.path(), "Factory"));
    // The parameters arrive re-serialised: {"scale": 2} becomes {"scale":2}, so a factory must not
    // rely on the original spacing.
    EXPECT_EQ(seenParameters, R"({"scale":2})");
    EXPECT_EQ(seenMil, "main");
    EXPECT_EQ(seenWeight, "ok");
    EXPECT_EQ(errorText([&] { model->prediction(inputs({})); }), "kernel says no");

    // The writer is reused. Overwriting w.bin makes the next bundle's factory call throw, and that
    // error becomes a load failure prefixed with the model name.
    writer.file("w.bin", "bad");
    EXPECT_EQ(errorText([&] { MLModel::load(writer.writeCompiled(dir.path(), "Factory2")); }),
              "Failed to load model \"Factory2\": weights are corrupt");
    unregisterMLKernel("test.factory");
    EXPECT_FALSE(isMLKernelRegistered("test.factory"));
    // A loaded model keeps its kernel after unregistration.
    EXPECT_EQ(errorText([&] { model->prediction(inputs({})); }), "kernel says no");
}

TEST_F(ModelTest, ScriptedKernelPlaysItsStepsAndRecordsInputs) {
    ScriptedKernel joint("test.scripted.joint");
    // Steps play in order: the first call returns 5 and 0.5, the second 7 and 0.25, and the third
    // throws "joint exploded".
    joint.then({{"token_id", {5}}, {"token_prob", {0.5}}}).then({{"token_id", {7}}, {"token_prob", {0.25}}}).thenFail(
        "joint exploded");
    const auto path = MLBundleWriter(joint.id())
                          .input(MLFeatureSpec::array("encoder_step", f32, {1, 4, 1}))
                          .output(MLFeatureSpec::array("token_id", i32, {1}))
                          .output(MLFeatureSpec::array("token_prob", f32, {1}))
                          .writeCompiled(dir.path(), "JointDecision");
    auto model = MLModel::load(path);
    auto step = floats({1, 4, 1}, {1, 2, 3, 4});
    EXPECT_EQ(model->prediction(inputs({{"encoder_step", step}}))->featureValue("token_id")->multiArrayValue()->get(
                  int64_t{0}),
              5);
    // The same input array is changed between calls to show what the kernel records.
    step->set(int64_t{0}, 9);
    EXPECT_EQ(model->prediction(inputs({{"encoder_step", step}}))->featureValue("token_prob")->multiArrayValue()->get(
                  int64_t{0}),
              0.25);
    EXPECT_EQ(errorText([&] { model->prediction(inputs({{"encoder_step", step}})); }), "joint exploded");
    // The failing third call still counts as a call.
    ASSERT_EQ(joint.callCount(), 3);
    // The first record still reads {1, 2, 3, 4} after the array was changed to 9, so each call
    // records a copy of its inputs taken at call time.
    EXPECT_EQ(joint.calls()[0].inputs.at("encoder_step"), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(joint.calls()[1].inputs.at("encoder_step"), (std::vector<float>{9, 2, 3, 4}));
}

TEST_F(ModelTest, ConcurrentPredictionsOnOneModelAreIndependent) {
    auto model = MLModel::load(echoBundle());
    // The values t * 1000 + r stay below 7200, exactly representable in float32 and int32, so any
    // mix-up between threads shows as inequality.
    constexpr int threads = 8, rounds = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                const float v = static_cast<float>(t * 1000 + r);
                auto x = floats({2, 3}, std::vector<float>(6, v));
                // Each round has its own backing, so a wrong value can only come from another
                // thread's prediction.
                auto backing = MLMultiArray::make({2, 3}, f32);
                MLPredictionOptions options;
                options.outputBackings = {{"x_out", backing}};
                auto out = model->prediction(inputs({{"x", x}, {"y", floats({1}, {v}, i32)}}), options);
                if (backing->toFloatVector() != std::vector<float>(6, v) ||
                    out->featureValue("y_out")->multiArrayValue()->get(int64_t{0}) != v) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ModelTest, PredictionsSharingOneStateAreSerialised) {
    // The state counter kernel adds 1 to each of the 64 float64 elements per prediction and
    // returns them as counter_out.
    const auto path = MLBundleWriter(ts::stateCounterKernelId)
                          .state("counter", MLMultiArrayDataType::float64, {64})
                          .output(MLFeatureSpec::array("counter_out", MLMultiArrayDataType::float64, {64}))
                          .writeCompiled(dir.path(), "Counter");
    auto model = MLModel::load(path);
    auto state = model->makeState();
    constexpr int threads = 6, rounds = 100;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                // Every tenth round reads the state through withMultiArray while other threads
                // predict with it.
                if (r % 10 == 0) {
                    state->withMultiArray("counter", [](MLMultiArray& c) { (void)c.get(int64_t{63}); });
                }
                model->prediction(inputs({}), *state);
            }
        });
    }
    for (auto& w : workers) w.join();
    state->withMultiArray("counter", [](MLMultiArray& c) {
        // 6 threads × 100 rounds = 600 in every element. A lost or doubled increment would show as
        // another value.
        EXPECT_EQ(c.toFloatVector(), std::vector<float>(64, static_cast<float>(threads * rounds)));
    });
}

TEST_F(ModelTest, HostilePackagesCannotWriteOutsideTheCompiledBundle) {
    // A package whose model.json is a symbolic link to a file elsewhere: compiling must not write through the link.
    const auto outside = dir.path() / "victim.txt";
    fs::writeFile(outside, "keep me");
    const auto package = dir.path() / "Evil.mlpackage";
    fs::createDirectories(package);
    const std::string manifest = MLBundleWriter(ts::echoKernelId).manifestJson();
    fs::writeFile(dir.path() / "real.json", manifest);
    // model.json links to a manifest outside the package, and the header links to an unrelated
    // file.
    std::filesystem::create_symlink(dir.path() / "real.json", package / "model.json");
    std::filesystem::create_symlink(outside, package / "coremldata.bin");
    const auto compiled = MLModel::compileModel(package);
    // Both link targets keep their contents, so compiling read through the links but wrote only
    // inside the new bundle.
    EXPECT_EQ(fs::readFile(outside), "keep me");
    EXPECT_EQ(fs::readFile(dir.path() / "real.json"), manifest);
    // The compiled bundle holds a regular file copied from the link's contents.
    EXPECT_FALSE(std::filesystem::is_symlink(compiled / "model.json"));
    // The bundle loads although the package's header link pointed at unrelated text, so compiling
    // wrote a header matching the manifest it copied.
    EXPECT_NO_THROW(MLModel::load(compiled));

    // A manifest field of the wrong JSON type is a clear load error, not a parser exception.
    const std::string wrongType = R"({"kernel": "test.echo", "inputs": [{"name": "x", "type": 5}]})";
    const auto bundle = dir.path() / "WrongType.mlmodelc";
    fs::createDirectories(bundle);
    fs::writeFile(bundle / "model.json", wrongType);
    fs::writeFile(bundle / "coremldata.bin", MLModel::compiledBundleHeader(wrongType));
    // A manifest field of the wrong type surfaces as an io error whose description contains the
    // malformed-manifest text.
    if (auto e = caughtError<MLModelError>([&] { MLModel::load(bundle); })) {
        EXPECT_EQ(e->errorCode(), MLModelError::Code::io);
        EXPECT_NE(e->description().find("model.json is malformed: a field has the wrong type"), std::string::npos);
    }
}

TEST_F(ModelTest, KernelOutputContract) {
    // One bundle, one kernel whose behaviour each case picks through the "mode" input.
    registerMLKernel("test.contract", [](MLKernelInvocation& call) {
        // mode arrives as int32, and get returns it as a number that is cast back to int.
        const int mode = static_cast<int>(call.inputArray("mode").get(int64_t{0}));
        switch (mode) {
            case 0: {  // required output only; the optional one is left out
                MLMultiArray& a = call.output("y");
                EXPECT_EQ(&a, &call.output("y"));  // the same array on a second request
                a.fill(1);
                break;
            }
            // Asks for y with shape [3]. With a [2] backing, this fails as a backing mismatch.
            case 1: call.output("y", {3}); break;                                  // another shape than a backing
            case 2: call.output("z"); break;                                       // undeclared
            case 3: call.setOutput("y", MLFeatureValue::fromInt64(1)); break;     // wrong feature type
            case 4: break;                                                         // required output missing
            case 5: {  // an array of the kernel's own, copied into the backing
                auto own = MLMultiArray::make({2}, f32);
                own->fill(5);
                call.setOutput("y", own);
                call.setOutput("label", MLFeatureValue::fromString("speech"));
                break;
            }
            case 6: call.stateTensor("kv"); break;  // stateless call
            default: throw std::runtime_error("unexpected mode");
        }
    });
    // y is a required float32 [2] output and label an optional string. Only y must be present
    // after every call.
    const auto path = MLBundleWriter("test.contract")
                          .input(MLFeatureSpec::array("mode", i32, {1}))
                          .output(MLFeatureSpec::array("y", f32, {2}))
                          .output(MLFeatureSpec::scalar("label", MLFeatureType::string).makeOptional())
                          .writeCompiled(dir.path(), "Contract");
    auto model = MLModel::load(path);
    // Runs one prediction with the given mode, passing options through so backings can be
    // supplied.
    auto run = [&](int mode, const MLPredictionOptions& options = {}) {
        return model->prediction(inputs({{"mode", floats({1}, {static_cast<float>(mode)}, i32)}}), options);
    };

    auto out = run(0);
    // The optional output left unset is absent from the results rather than empty.
    EXPECT_EQ(out->featureNames(), (std::set<std::string>{"y"}));
    EXPECT_EQ(out->featureValue("y")->multiArrayValue()->toFloatVector(), (std::vector<float>{1, 1}));

    auto backing = MLMultiArray::make({2}, f32);
    MLPredictionOptions options;
    options.outputBackings = {{"y", backing}};
    // Mode 5 sets its own array, which is copied into the backing, so the returned feature is
    // still the backing.
    out = run(5, options);
    EXPECT_EQ(out->featureValue("y")->multiArrayValue(), backing);
    EXPECT_EQ(backing->toFloatVector(), (std::vector<float>{5, 5}));
    EXPECT_EQ(out->featureValue("label")->stringValue(), "speech");

    // The kernel's shape request is checked against the backing, and the error is worded as a
    // backing mismatch.
    EXPECT_EQ(errorText([&] { run(1, options); }),
              "Output backing for \"y\" of model \"Contract\" has shape [2] but the model produces [3].");
    EXPECT_EQ(errorText([&] { run(2); }), "Model \"Contract\" has no output named \"z\".");
    EXPECT_EQ(errorText([&] { run(3); }), "Output \"y\" of model \"Contract\" must be multiArray, not int64.");
    EXPECT_EQ(errorText([&] { run(4); }),
              "Model \"Contract\": kernel \"test.contract\" produced no value for output \"y\".");
    EXPECT_EQ(errorText([&] { run(6); }), "Model \"Contract\" was run without a state.");
    // An exception from the kernel that is not a model error is wrapped as "failed:" with its
    // message. The kernel's own MLModelError earlier passed through unwrapped.
    EXPECT_EQ(errorText([&] { run(7); }), "Model \"Contract\" failed: unexpected mode");
    // Unregisters the id so the lambda is not left registered for other tests.
    unregisterMLKernel("test.contract");
}

TEST_F(ModelTest, ReleasedOutputsAreReusedClearedAndHeldOnesAreNeverRewritten) {
    std::atomic<bool> startedCleared{true};
    // The kernel records whether any element of y was nonzero when handed out, then fills y with
    // the input value.
    registerMLKernel("test.reuse", [&startedCleared](MLKernelInvocation& call) {
        MLMultiArray& y = call.output("y");
        for (int64_t i = 0; i < y.count(); ++i)
            if (y.get(i) != 0) startedCleared = false;
        y.fill(call.inputArray("v").get(int64_t{0}));
    });
    const auto path = MLBundleWriter("test.reuse")
                          .input(MLFeatureSpec::array("v", f32, {1}))
                          .output(MLFeatureSpec::array("y", f32, {4}))
                          .writeCompiled(dir.path(), "Reuse");
    auto model = MLModel::load(path);
    auto run = [&](float v) {
        return model->prediction(inputs({{"v", floats({1}, {v})}}))->featureValue("y")->multiArrayValue();
    };

    auto held = run(1);
    auto second = run(2);
    // The first output is still held, so the second call cannot reuse its memory.
    EXPECT_NE(second->dataPointer(), held->dataPointer());
    EXPECT_EQ(held->toFloatVector(), std::vector<float>(4, 1));
    const void* released = second->dataPointer();
    second.reset();
    auto third = run(3);
    // Releasing the second output returns its buffer for reuse by the next call.
    EXPECT_EQ(third->dataPointer(), released);  // the released array came back
    EXPECT_EQ(third->toFloatVector(), std::vector<float>(4, 3));
    // A held output is never rewritten by later calls.
    EXPECT_EQ(held->toFloatVector(), std::vector<float>(4, 1));
    // Every call, including the one given a reused buffer, received y zeroed.
    EXPECT_TRUE(startedCleared.load());

    // Outputs may outlive their model (the sanitizer build checks the memory).
    model.reset();
    EXPECT_EQ(third->toFloatVector(), std::vector<float>(4, 3));
    // The remaining outputs are released after the model, which is the order the sanitizer build
    // checks.
    third.reset();
    held.reset();
    unregisterMLKernel("test.reuse");
}

TEST(MLOutputPool, KeepsAFewReleasedArraysOfTheShapeAsked) {
    auto pool = std::make_shared<platform::detail::MLOutputPool>();
    std::vector<std::shared_ptr<MLMultiArray>> taken;
    // Takes kKeptArrays + 3 arrays of one shape and releases them all. The pool keeps only
    // kKeptArrays and drops the other 3.
    for (size_t i = 0; i < platform::detail::MLOutputPool::kKeptArrays + 3; ++i) taken.push_back(pool->take({4}, f32));
    taken.clear();
    EXPECT_EQ(pool->keptArrays(), platform::detail::MLOutputPool::kKeptArrays);
    // Another shape or type is a new array; the kept ones stay for their own shape.
    auto other = pool->take({5}, f32);
    auto ints = pool->take({4}, i32);
    EXPECT_EQ(pool->keptArrays(), platform::detail::MLOutputPool::kKeptArrays);
    EXPECT_EQ(ints->dataType(), i32);
    // A request matching the kept shape and type takes one of them, so the count drops by 1.
    auto same = pool->take({4}, f32);
    EXPECT_EQ(pool->keptArrays(), platform::detail::MLOutputPool::kKeptArrays - 1);
    EXPECT_TRUE(same->isContiguous());
}

TEST(ComputeUnits, NamesAndTheCallersFallback) {
    EXPECT_EQ(computeUnitsName(MLComputeUnits::cpuOnly), "cpuOnly");
    EXPECT_EQ(computeUnitsName(MLComputeUnits::cpuAndGPU), "cpuAndGPU");
    EXPECT_EQ(computeUnitsName(MLComputeUnits::all), "all");
    EXPECT_EQ(computeUnitsName(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // An unknown value gets the default fallback "unknown".
    EXPECT_EQ(computeUnitsName(static_cast<MLComputeUnits>(7)), "unknown");
    // The second argument replaces that fallback, here with an empty string.
    EXPECT_EQ(computeUnitsName(static_cast<MLComputeUnits>(7), ""), "");
}
