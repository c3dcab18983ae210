// The multilingual engine's set-up on synthetic variant folders: layouts by priority, packages compiled once,
// compute-unit variables, prediction options, the warm-up, the batched window, reloads and the streaming state.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "Platform/ml/Model.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/ProcessInfo.hpp"
#include "Sonavex/asr/ASRError.hpp"
#include "Sonavex/asr/nemotron/StreamingNemotronMultilingualAsrManager.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/nemotron/SyntheticNemotron.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using Engine = StreamingNemotronMultilingualAsrManager;
using platform::MLComputeUnits;
using platform::env::ScopedEnv;
using testing::caughtError;
using testsupport::NemotronModel;
using testsupport::NemotronMultilingualFolderOptions;
using testsupport::SyntheticNemotron;
using M = NemotronModel;

// Each call to variant() writes a new numbered folder under the temporary root. Loops can
// therefore load many layouts without two cases sharing files.
class NemotronMultilingualSetup : public ::testing::Test {
protected:
    void SetUp() override { SyntheticNemotron::registerKernels(); }
    void TearDown() override { fs::remove_all(root); }

    fs::path variant(std::set<NemotronModel> models, NemotronMultilingualFolderOptions options = {}) {
        // The models argument replaces whatever models the options carried.
        options.models = std::move(models);
        const fs::path out = root / ("variant" + std::to_string(counter++));
        SyntheticNemotron::writeMultilingualFolder(out, options);
        return out;
    }

    fs::path root = platform::fs::makeTemporaryDirectory("nemotron-multilingual");
    int counter = 0;
};

// Joins the names of the loaded decoder-side models with '+' in a fixed order, skipping the
// encoder. For example, decoder and joint give "decoder+joint", and none gives "".
std::string layoutOf(const Engine::LoadedModels& m) {
    std::string out;
    auto add = [&](bool present, const char* name) {
        if (present) out += std::string(out.empty() ? "" : "+") + name;
    };
    add(m.decoder != nullptr, "decoder");
    add(m.joint != nullptr, "joint");
    add(m.decoderJoint != nullptr, "decoder_joint");
    add(m.decoderJointArgmax != nullptr, "argmax");
    add(m.decoderJointNoEncProj != nullptr, "noencproj");
    add(m.jointNoEncProjBatched != nullptr, "batched");
    return out;
}

// Priority table: argmax beats noencproj, which beats decoder_joint, and separate decoder+joint is
// used only when no fused model exists. A folder with only the encoder still loads, with an empty
// layout.
TEST_F(NemotronMultilingualSetup, FoldersLoadTheModelsOfThePriorityTable) {
    struct Case {
        std::set<NemotronModel> models;
        const char* loaded;
    } cases[] = {
        {{M::encoder, M::decoderJointArgmax, M::decoderJointNoEncProj, M::decoderJoint}, "argmax"},
        {{M::encoder, M::decoderJointNoEncProj, M::decoderJoint}, "noencproj"},
        {{M::encoder, M::decoderJoint}, "decoder_joint"},
        {{M::encoder, M::decoder, M::joint}, "decoder+joint"},
        {{M::encoder, M::decoder, M::jointBatched, M::decoderJointNoEncProj}, "decoder+noencproj+batched"},
        {{M::encoder}, ""},
    };
    for (const auto& c : cases) {
        Engine engine;
        engine.loadModels(variant(c.models));
        const auto loaded = engine.loadedModels();
        EXPECT_TRUE(loaded.encoder);
        EXPECT_EQ(layoutOf(loaded), c.loaded);
        EXPECT_TRUE(engine.tokenizer());
        // The blank index is read from the folder, and the token state starts at that blank after
        // loading.
        EXPECT_EQ(engine.config().blankIdx, SyntheticNemotron::multilingualVocab);
        EXPECT_EQ(engine.lastToken(), SyntheticNemotron::multilingualVocab);
        EXPECT_EQ(engine.currentPromptId(), 101);
        EXPECT_EQ(engine.cacheLength(), 1);
        EXPECT_FALSE(engine.hasEncoderState());
    }
}

// A reload must drop every model of the old layout. The batched K goes back from the folder's 4 to
// 8, and the argmax prediction options disappear.
TEST_F(NemotronMultilingualSetup, AReloadDropsTheOldLayout) {
    Engine engine;
    NemotronMultilingualFolderOptions k4;
    k4.batchedK = 4;
    engine.loadModels(variant({M::encoder, M::decoderJointArgmax, M::decoder, M::joint, M::jointBatched}, k4));
    EXPECT_EQ(layoutOf(engine.loadedModels()), "decoder+joint+argmax+batched");
    // K comes from the folder options here: batchedK = 4.
    EXPECT_EQ(engine.jointNoEncProjBatchedK(), 4);
    engine.loadModels(variant({M::encoder, M::decoderJoint}));
    EXPECT_EQ(layoutOf(engine.loadedModels()), "decoder_joint");
    EXPECT_EQ(engine.jointNoEncProjBatchedK(), 8);
    EXPECT_FALSE(engine.hasPredictionOptions("decoder_joint_argmax"));
}

// Only a stateful encoder gets a state, and only on an OS at level 15 or later. Overriding the
// version to 14.6 leaves the same folder stateless.
TEST_F(NemotronMultilingualSetup, StatefulEncodersGetAStateFromLevel15) {
    NemotronMultilingualFolderOptions stateful;
    stateful.statefulEncoder = true;
    const fs::path folder = variant({M::encoder, M::decoderJoint}, stateful);
    Engine engine;
    engine.loadModels(folder);
    EXPECT_TRUE(engine.hasEncoderState());
    platform::process::OperatingSystemVersionOverride older({14, 6});
    Engine old;
    old.loadModels(folder);
    EXPECT_FALSE(old.hasEncoderState());
}

// Two engines compile the same package-only folder at the same time. Both must succeed and share
// one compiled copy per package, and the loaded encoder must point at the stored ".mlmodelc".
TEST_F(NemotronMultilingualSetup, APackageOnlyFolderCompilesOnceForTwoEngines) {
    NemotronMultilingualFolderOptions packaged;
    packaged.packaged = {M::encoder, M::decoderJointNoEncProj, M::jointBatched};
    const fs::path folder = variant({M::encoder, M::decoderJointNoEncProj, M::jointBatched}, packaged);
    Engine first, second;
    // Exceptions are caught inside each thread and stored, since one escaping a std::thread would
    // call std::terminate.
    std::exception_ptr errors[2];
    std::thread a([&] {
        try {
            first.loadModels(folder);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    });
    std::thread b([&] {
        try {
            second.loadModels(folder);
        } catch (...) {
            errors[1] = std::current_exception();
        }
    });
    a.join();
    b.join();
    ASSERT_FALSE(errors[0]);
    ASSERT_FALSE(errors[1]);
    EXPECT_EQ(layoutOf(first.loadedModels()), "noencproj+batched");
    EXPECT_EQ(layoutOf(second.loadedModels()), "noencproj+batched");
    // Exactly the packages, their compiled copies and the side files: no staging folder survives.
    std::set<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.insert(entry.path().filename().string());
    EXPECT_EQ(entries, (std::set<std::string>{"encoder.mlpackage", "encoder.mlmodelc", "decoder_joint_noencproj.mlpackage",
                                              "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlpackage",
                                              "joint_noencproj_batched.mlmodelc", "metadata.json", "tokenizer.json"}));
    EXPECT_EQ(first.loadedModels().encoder->bundlePath(), folder / "encoder.mlmodelc");
    // A later load finds the stored bundle and leaves it in place.
    const auto before = fs::last_write_time(folder / "encoder.mlmodelc" / "model.json");
    Engine third;
    third.loadModels(folder);
    EXPECT_EQ(fs::last_write_time(folder / "encoder.mlmodelc" / "model.json"), before);
    // With both files present, the compiled bundle is the one returned.
    EXPECT_EQ(third.locateModelBundle(folder, "encoder.mlmodelc", "encoder.mlpackage"), folder / "encoder.mlmodelc");
}

TEST_F(NemotronMultilingualSetup, LocatingAMissingModelNamesBothFiles) {
    Engine engine;
    auto error = caughtError<ASRError>([&] { engine.locateModelBundle(root, "joint.mlmodelc", "joint.mlpackage"); });
    ASSERT_TRUE(error);
    // The message names both candidate files and the searched folder.
    EXPECT_EQ(error->detail(), "Could not find joint.mlmodelc or joint.mlpackage in " + root.string());
}

// An unset variable returns the base configuration unchanged. Recognised values are matched
// without regard to case, with "cpu" and "cpu_only" as synonyms, while "GPU", "NE" and "" fall
// back to the base.
TEST_F(NemotronMultilingualSetup, ComputeUnitNames) {
    const AppLogger logger("test");
    platform::MLModelConfiguration base;
    base.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    base.allowLowPrecisionAccumulationOnGPU = true;
    {
        ScopedEnv unset("SONAVEX_ENCODER_CU", std::nullopt);
        const auto same = Engine::computeUnitOverride("SONAVEX_ENCODER_CU", base, logger);
        EXPECT_EQ(same.computeUnits, base.computeUnits);
        EXPECT_TRUE(same.allowLowPrecisionAccumulationOnGPU);
    }
    struct Case {
        const char* value;
        std::optional<MLComputeUnits> units;
    } cases[] = {{"CPU", MLComputeUnits::cpuOnly},       {"cpu_only", MLComputeUnits::cpuOnly},
                 {"Cpu_And_Ne", MLComputeUnits::cpuAndNeuralEngine}, {"cpu_and_gpu", MLComputeUnits::cpuAndGPU},
                 {"all", MLComputeUnits::all},           {"GPU", std::nullopt},
                 {"NE", std::nullopt},                   {"", std::nullopt}};
    for (const auto& c : cases) {
        ScopedEnv set("SONAVEX_ENCODER_CU", c.value);
        const auto out = Engine::computeUnitOverride("SONAVEX_ENCODER_CU", base, logger);
        EXPECT_EQ(out.computeUnits, c.units.value_or(base.computeUnits)) << c.value;
        // An override starts from the runtime's defaults: no low-precision accumulation.
        EXPECT_EQ(out.allowLowPrecisionAccumulationOnGPU, !c.units) << c.value;
    }
}

// Each variable sets only its own models. DECODERJOINT reaches the argmax model, and BATCHED
// reaches the batched joint.
TEST_F(NemotronMultilingualSetup, EachComputeUnitVariableReachesExactlyItsModels) {
    const fs::path argmaxFolder = variant({M::encoder, M::decoder, M::joint, M::decoderJointArgmax, M::jointBatched});
    const fs::path fusedFolder = variant({M::encoder, M::decoderJointNoEncProj});
    const fs::path plainFused = variant({M::encoder, M::decoderJoint});
    ScopedEnv encoder("SONAVEX_ENCODER_CU", "cpu");
    ScopedEnv decoder("SONAVEX_DECODER_CU", "CPU_AND_GPU");
    ScopedEnv joint("SONAVEX_JOINT_CU", "all");
    ScopedEnv fused("SONAVEX_DECODERJOINT_CU", "cpu_and_gpu");
    ScopedEnv batched("SONAVEX_JOINT_BATCHED_CU", "CPU_ONLY");
    Engine engine;
    engine.loadModels(argmaxFolder);
    auto m = engine.loadedModels();
    EXPECT_EQ(m.encoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_EQ(m.decoder->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(m.joint->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_EQ(m.decoderJointArgmax->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(m.jointNoEncProjBatched->configuration().computeUnits, MLComputeUnits::cpuOnly);
    // The two other fused decoders always follow the engine's base configuration.
    for (const fs::path& folder : {fusedFolder, plainFused}) {
        Engine other;
        other.loadModels(folder);
        const auto models = other.loadedModels();
        // Each folder loads just one of the two fused decoders, so the test takes whichever is
        // present.
        const auto& model = models.decoderJoint ? models.decoderJoint : models.decoderJointNoEncProj;
        EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(model->configuration().allowLowPrecisionAccumulationOnGPU);
    }
}

// Only fixed-shape outputs get preallocated backings: one for the decoder and two for the encoder.
// A null model yields no options, and only loaded models have entries by stem.
TEST_F(NemotronMultilingualSetup, PredictionOptionsBackFixedOutputsOnly) {
    Engine engine;
    engine.loadModels(variant({M::encoder, M::decoder, M::joint, M::jointBatched}));
    const auto models = engine.loadedModels();
    const auto decoder = Engine::makePredictionOptions(models.decoder);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->outputBackings.size(), 1u);
    EXPECT_TRUE(decoder->outputBackings.count("decoder_out"));
    const auto encoder = Engine::makePredictionOptions(models.encoder);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->outputBackings.size(), 2u);  // "encoded" and "encoder_proj"; the caches loop back
    EXPECT_FALSE(Engine::makePredictionOptions(nullptr));
    EXPECT_TRUE(engine.hasPredictionOptions("joint_noencproj_batched"));
    EXPECT_FALSE(engine.hasPredictionOptions("decoder_joint"));
    // Six outputs are fed back as next-step inputs, so they get no backing.
    EXPECT_EQ(Engine::loopbackOutputNames().size(), 6u);
}

// The warm-up runs during loadModels and calls each model on the chosen decode path once. With
// argmax or noencproj layouts, decoder, joint and noencproj are not run.
TEST_F(NemotronMultilingualSetup, WarmUpRunsEachLoadedPathOnce) {
    NemotronMultilingualFolderOptions stateful;
    stateful.statefulEncoder = true;
    struct Case {
        std::set<NemotronModel> models;
        NemotronMultilingualFolderOptions options;
        std::map<std::string, int64_t> calls;
    } cases[] = {
        {{M::encoder, M::decoderJointArgmax, M::decoder, M::joint, M::jointBatched},
         {},
         {{"encoder", 1}, {"decoder_joint_argmax", 1}, {"decoder", 0}, {"joint", 0}, {"joint_noencproj_batched", 1}}},
        {{M::encoder, M::decoderJointNoEncProj, M::jointBatched},
         {},
         {{"encoder", 1}, {"decoder_joint_noencproj", 0}, {"joint_noencproj_batched", 1}}},
        {{M::encoder, M::decoder, M::joint}, {}, {{"encoder", 1}, {"decoder", 1}, {"joint", 1}}},
        {{M::encoder, M::decoderJoint}, {}, {{"encoder", 1}, {"decoder_joint", 1}}},
        // A stateful encoder's warm-up run without its state fails quietly.
        {{M::encoder, M::decoderJoint}, stateful, {{"encoder", 0}, {"decoder_joint", 1}}},
    };
    for (const auto& c : cases) {
        const fs::path folder = variant(c.models, c.options);
        // Counters are reset before each engine so the counts belong to that load alone.
        SyntheticNemotron::resetCounters();
        Engine engine;
        engine.loadModels(folder);
        for (const auto& [stem, count] : c.calls) EXPECT_EQ(SyntheticNemotron::callCount(stem), count) << stem;
    }
    // Without caches (no load) the warm-up does nothing.
    SyntheticNemotron::resetCounters();
    // Without a load there are no caches, so warmupModels has nothing to run.
    Engine empty;
    empty.warmupModels();
    EXPECT_EQ(SyntheticNemotron::callCount("encoder"), 0);
}

// A failed load keeps what it set before failing. The missing-metadata error still leaves
// modelDirectory at the folder.
TEST_F(NemotronMultilingualSetup, FailedLoadsKeepWhatTheyStored) {
    NemotronMultilingualFolderOptions noMetadata;
    noMetadata.withMetadata = false;
    const fs::path bare = variant({M::encoder}, noMetadata);
    Engine engine;
    auto error = caughtError<ASRError>([&] { engine.loadModels(bare); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description(), "ASR processing failed: metadata.json not found at " +
                                        (bare / "metadata.json").string() +
                                        ". The multilingual variant requires it for prompt_dictionary and "
                                        "lang_tag_token_ids.");
    EXPECT_EQ(engine.modelDirectory(), bare);

    NemotronMultilingualFolderOptions noTokenizer;
    noTokenizer.withTokenizer = false;
    Engine other;
    // Here the tokenizer is missing, so the load throws after the models are already in place.
    // decoder_joint stays loaded and the tokenizer stays null.
    EXPECT_THROW(other.loadModels(variant({M::encoder, M::decoderJoint}, noTokenizer)), std::exception);
    EXPECT_EQ(layoutOf(other.loadedModels()), "decoder_joint");
    EXPECT_FALSE(other.tokenizer());

    NemotronMultilingualFolderOptions noEncoder;
    Engine third;
    auto missing = caughtError<ASRError>([&] { third.loadModels(variant({M::decoderJoint}, noEncoder)); });
    ASSERT_TRUE(missing);
    // Without an encoder in the folder, the error reports the encoder lookup.
    EXPECT_NE(missing->detail().find("Could not find encoder.mlmodelc or encoder.mlpackage"), std::string::npos);
}

// A fresh engine uses cpuAndNeuralEngine with low-precision accumulation, and its token state
// starts at 13087 until a folder supplies its own blank.
TEST_F(NemotronMultilingualSetup, ConstructionAndResetState) {
    Engine fresh;
    EXPECT_EQ(fresh.mlConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(fresh.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(fresh.lastToken(), 13087);
    EXPECT_EQ(fresh.currentPromptId(), 101);
    EXPECT_FALSE(fresh.appendTerminalPunctuation());
    EXPECT_FALSE(fresh.detectedLanguage());

    Engine engine;
    engine.loadModels(variant({M::encoder, M::decoderJoint}));
    // resetStates brings back cache length 1 and the loaded blank token, and zeroes both blank
    // counters.
    engine.resetStates();
    EXPECT_EQ(engine.cacheLength(), 1);
    EXPECT_EQ(engine.lastToken(), SyntheticNemotron::multilingualVocab);
    EXPECT_EQ(engine.detectedBlankSpanCount(), 0);
    EXPECT_EQ(engine.blankRescueCount(), 0);
}

}  // namespace
}  // namespace sonavex
