/*
 * Pins the model-name catalogue: the exact set of files each repository's folder must hold, with
 * and without a variant string, and the builders and enumerations those sets come from. Variants
 * are matched case-sensitively, and in every listed case an unknown or wrongly cased variant
 * yields the same set as no variant. Variants that would lead outside the folder throw
 * ModelNameError with kind unsafeName. The LuxTTS default is read from SONAVEX_LUXTTS_VARIANT, so
 * tests that depend on it unset that variable. Enumerations are checked for raw-value round trips
 * and hashing, and shared sets for being built once under concurrent first use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "Platform/system/Env.hpp"
#include "Sonavex/hub/ModelNames.hpp"
#include "Sonavex/hub/names/CanaryNames.hpp"
#include "Sonavex/hub/names/ChatterboxNames.hpp"
#include "Sonavex/hub/names/DiarizationNames.hpp"
#include "Sonavex/hub/names/KokoroNames.hpp"
#include "Sonavex/hub/names/OfflineAsrNames.hpp"
#include "Sonavex/hub/names/OtherTtsNames.hpp"
#include "Sonavex/hub/names/ParakeetNames.hpp"
#include "Sonavex/hub/names/PocketTtsNames.hpp"
#include "Sonavex/hub/names/StreamingAsrNames.hpp"
#include "Sonavex/hub/names/StyleTts2Names.hpp"
#include "Sonavex/hub/names/VadNames.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using sonavex::testing::caughtError;
namespace MN = sonavex::ModelNames;
using Names = MN::NameSet;

namespace {

// An empty optional variant, passed to builders to check that they match their forms without an
// argument.
std::optional<std::string_view> none = std::nullopt;

// rfind with a start position of 0 can only match at the front, so this is a starts-with test; an
// empty set yields true.
bool allStartWith(const Names& names, const std::string& prefix) {
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
}

}  // namespace

// The set every repository's folder must hold when no variant is given.
TEST(RequiredModelNames, EveryRepositoryWithoutVariant) {
    // Seven Kokoro bundles shared by the three vudiriDar repositories. withCore copies them and
    // adds each language's files, so the sets hold 7 + 2 = 9 files or, for Chinese, 7 + 3 = 10.
    const Names vudiriCore = {"KokoroAlbert.mlmodelc",  "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                              "KokoroProsody.mlmodelc", "KokoroNoise_v2.mlmodelc",   "KokoroVocoder.mlmodelc",
                              "KokoroTail_v2.mlmodelc"};
    auto withCore = [&](std::initializer_list<std::string> more) {
        Names out = vudiriCore;
        out.insert(more);
        return out;
    };
    // Seven bundles, all under v3/fp16, matching the size and prefix checks in the Sortformer
    // test.
    const Names sortformerAll = {
        "v3/fp16/Sortformer_v2.mlmodelc",           "v3/fp16/Sortformer_v2.1.mlmodelc",
        "v3/fp16/SortformerNvidiaLow_v2.mlmodelc",  "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc",
        "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc", "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc",
        "v3/fp16/SortformerEfficient_v2.1.mlmodelc"};
    // The three EOU repositories share one set, and the three nemotron streaming sizes share
    // another.
    const Names eou = {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
    const Names nemotron = {"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                            "joint.mlmodelc",        "decoder_joint.mlmodelc",        "tokenizer.json",
                            "metadata.json"};
    // Nine bundles shared by the micro and nano repositories; the concurrency test expects the
    // same size of 9.
    const Names warble = {"synthesizer_f256.mlmodelc", "synthesizer_f384.mlmodelc",  "synthesizer_f512.mlmodelc",
                          "synthesizer_f640.mlmodelc", "synthesizer_f768.mlmodelc",  "synthesizer_f896.mlmodelc",
                          "synthesizer_f1024.mlmodelc", "synthesizer_f2048.mlmodelc", "encoder.mlmodelc"};
    const Names ctc = {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"};

    // Every repository except the four LSEEND ones needs an entry. A case missing from this map
    // stops the test at the ASSERT below, so adding a Repo case means adding its expected set
    // here.
    const std::map<Repo::Case, Names> expected = {
        {Repo::ombrel, {"ombrel_fp16_options32.mlmodelc"}},
        {Repo::vad, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {Repo::parakeetV3,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV2, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc110m, ctc},
        {Repo::parakeetCtc06b, ctc},
        {Repo::senseVoiceSmall, {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::campPlus, {"CamPlusPreprocessor.mlmodelc", "CamPlusPlus.mlmodelc"}},
        {Repo::fsmnVad, {"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"}},
        {Repo::paraformerLargeZh,
         {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
          "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {Repo::parakeetJa, {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou160, eou},
        {Repo::parakeetEou320, eou},
        {Repo::parakeetEou1280, eou},
        {Repo::nemotronStreaming2240, nemotron},
        {Repo::nemotronStreaming1120, nemotron},
        {Repo::nemotronStreaming560, nemotron},
        {Repo::parakeetUnified,
         {"parakeet_unified_decoder.mlmodelc", "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json",
          "metadata.json"}},
        {Repo::nemotronMultilingual,
         {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
          "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {Repo::diarizer, {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::kokoro, {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"}},
        {Repo::vudiriDar, withCore({"vocab.json", "af_heart.bin"})},
        {Repo::vudiriDarZh, withCore({"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"})},
        {Repo::vudiriDarJa, withCore({"vocab.json", "voices/jf_alpha.bin"})},
        {Repo::sortformer, sortformerAll},
        {Repo::pocketTts,
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {Repo::multilingualG2p, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::cohereTranscribeCoreml,
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2,
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc",
          "vocab.json"}},
        {Repo::styletts2,
         {"text_encoder_fp16.mlmodelc", "bert_fp16.mlmodelc", "ref_encoder_fp16.mlmodelc",
          "fused_diffusion_sampler_fp16.mlmodelc", "duration_predictor_fp16.mlmodelc",
          "fused_f0n_har_source.mlmodelc", "decoder_pre_fp16.mlmodelc", "decoder_upsample_fp16.mlmodelc"}},
        {Repo::supertonic3,
         {"TextEncoder.mlmodelc", "DurationPredictor.mlmodelc", "VectorEstimator.mlmodelc", "Vocoder.mlmodelc",
          "tts.json", "unicode_indexer.json"}},
        {Repo::neuTts,
         {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc",
          "NeuCodec-Decoder-fp16.mlmodelc"}},
        {Repo::luxtts,
         {"gpu/TextEncoder.mlmodelc", "gpu/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
          "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}},
        {Repo::warbleMicro, warble},
        {Repo::warbleNano, warble},
        {Repo::chatterbox,
         {"T3-Prefill-T256-M1024-fp16.mlmodelc", "T3-Decode-M1024-fp16-stateful.mlmodelc", "Flow-N500-fp16.mlmodelc",
          "HiFT-T1000-fp16.mlmodelc"}},
        {Repo::chatterboxNano,
         {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"}},
    };
    // Unsets the variable so that luxtts resolves to the gpu/ paths listed above, whatever the
    // host environment holds.
    platform::env::ScopedEnv lux("SONAVEX_LUXTTS_VARIANT", std::nullopt);
    for (Repo repo : Repo::allCases()) {
        SCOPED_TRACE(repo.rawValue());
        const Names got = MN::getRequiredModelNames(repo);
        // The four LSEEND repositories all share one set of 20 bundles, so it is compared against
        // its builder rather than spelled out.
        if (repo == Repo::lseendAmi || repo == Repo::lseendCallHome || repo == Repo::lseendDihard2 ||
            repo == Repo::lseendDihard3) {
            EXPECT_EQ(got, MN::LSEEND::requiredModels());
            EXPECT_EQ(got.size(), 20u);
            continue;
        }
        auto it = expected.find(repo);
        ASSERT_NE(it, expected.end());
        EXPECT_EQ(got, it->second);
    }
}

// Variants that change a repository's set, each compared exactly (all comparisons are case-sensitive).
TEST(RequiredModelNames, VariantsPickTheirSets) {
    platform::env::ScopedEnv lux("SONAVEX_LUXTTS_VARIANT", std::nullopt);
    // Every parakeetV3 variant keeps these three files and differs only in the encoder that v3
    // adds.
    const Names v3Base = {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
    auto v3 = [&](const char* encoder) {
        Names out = v3Base;
        out.insert(encoder);
        return out;
    };
    const Names unifiedBase = {"parakeet_unified_decoder.mlmodelc",
                               "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"};
    // An empty encoder leaves only the shared four files; streaming and unknown variants give this
    // set.
    auto unified = [&](std::optional<const char*> encoder) {
        Names out = unifiedBase;
        if (encoder) out.insert(*encoder);
        return out;
    };
    const Names canaryCommon = {"Preprocessor.mlmodelc", "Projection.mlmodelc", "vocab.json"};
    // Each canary precision supplies a matching encoder and decoder pair on top of the common
    // three files.
    auto canary = [&](const char* enc, const char* dec) {
        Names out = canaryCommon;
        out.insert({enc, dec});
        return out;
    };

    struct Case { Repo repo; const char* variant; Names expected; };
    // Wrong case counts as unknown: "INT4" gives the default Encoder.mlmodelc, "FP32" gives the
    // plain SenseVoiceSmall and "Offline" gives the default sets. Sortformer uses its variant as
    // the bundle path as it stands. LSEEND appends .mlmodelc to its variant. StyleTTS2 buckets
    // give two _tN files each.
    const Case cases[] = {
        {Repo::parakeetV3, "int8", v3("Encoder.mlmodelc")},
        {Repo::parakeetV3, "int8-v2", v3("Encoder_v2.mlmodelc")},
        {Repo::parakeetV3, "int4", v3("EncoderInt4.mlmodelc")},
        {Repo::parakeetV3, "fp16", v3("Encoder.mlmodelc")},
        {Repo::parakeetV3, "INT4", v3("Encoder.mlmodelc")},
        {Repo::canary1bV2, "fp16", canary("Encoder.mlmodelc", "Decoder.mlmodelc")},
        {Repo::canary1bV2, "int8", canary("EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc")},
        {Repo::canary1bV2, "int4", canary("EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc")},
        {Repo::canary1bV2, "bf16", canary("EncoderInt4.mlmodelc", "DecoderInt4.mlmodelc")},
        {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::senseVoiceSmall, "FP32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"}},
        {Repo::parakeetUnified, "offline", unified("parakeet_unified_encoder_int8.mlmodelc")},
        {Repo::parakeetUnified, "offline-fp16", unified("parakeet_unified_encoder.mlmodelc")},
        {Repo::parakeetUnified, "offline_int8", unified("parakeet_unified_encoder_int8.mlmodelc")},
        {Repo::parakeetUnified, "streaming-fp16", unified(std::nullopt)},
        {Repo::parakeetUnified, "Offline", unified(std::nullopt)},
        {Repo::diarizer, "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
          "plda-parameters.json"}},
        {Repo::diarizer, "Offline", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
        {Repo::sortformer, "v3/palettized/Sortformer_v2.mlmodelc", {"v3/palettized/Sortformer_v2.mlmodelc"}},
        {Repo::lseendAmi, "100ms/ls_eend_ami_100ms", {"100ms/ls_eend_ami_100ms.mlmodelc"}},
        {Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {Repo::styletts2, "t256", {"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
        {Repo::styletts2, "t32", MN::getRequiredModelNames(Repo::styletts2)},
        {Repo::styletts2, "all", MN::StyleTTS2::allModels()},
        {Repo::chatterboxNano, "extended",
         {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"}},
        {Repo::chatterboxNano, "standard", MN::ChatterboxNano::requiredModels()},
        {Repo::chatterboxNano, "Extended", MN::ChatterboxNano::requiredModels()},
        {Repo::luxtts, "ane",
         {"ane/TextEncoder.mlmodelc", "ane/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
          "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}},
        {Repo::luxtts, "mlx",
         {"mlx/TextEncoder.mlmodelc", "mlx/FmDecoder.mlmodelc", "vocoder/Vocoder282.mlmodelc",
          "vocoder/Vocoder555.mlmodelc", "tokens.txt", "config.json"}},
        // Repositories without variants ignore them.
        {Repo::vad, "anything", MN::VAD::requiredModels()},
        {Repo::pocketTts, "int8", MN::PocketTTS::requiredModels()},
    };
    // The streamed repository name and variant identify which row failed.
    for (const auto& c : cases) {
        EXPECT_EQ(MN::getRequiredModelNames(c.repo, c.variant), c.expected)
            << c.repo.rawValue() << " variant " << c.variant;
    }
    // The "all" variant returns this 14-name set.
    EXPECT_EQ(MN::StyleTTS2::allModels().size(), 14u);
}

TEST(RequiredModelNames, VariantsThatWouldLeaveTheFolderAreRefused) {
    struct Case { Repo repo; const char* variant; };
    // Parent references, absolute paths, the empty string and prefixed supertonic3 variants with a
    // slash must all be refused.
    const Case cases[] = {
        {Repo::sortformer, "../../etc/passwd"}, {Repo::sortformer, "/etc/passwd"},
        {Repo::sortformer, "v3/../../x"},       {Repo::sortformer, ""},
        {Repo::lseendAmi, "../ami"},            {Repo::lseendDihard3, "/tmp/x"},
        {Repo::luxtts, ".."},                   {Repo::luxtts, "gpu/../../x"},
        {Repo::luxtts, "/abs"},                 {Repo::supertonic3, "dyn-a/../../b"},
        {Repo::supertonic3, "ane-x/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo.rawValue() + " " + c.variant);
        // The checks run on the caught error. The reported text is the variant itself, except for
        // supertonic3, where the first four characters are dropped: "ane-x/y" is reported as
        // "x/y".
        if (auto e = caughtError<ModelNameError>([&] { MN::getRequiredModelNames(c.repo, c.variant); })) {
            EXPECT_EQ(e->kind(), ModelNameError::Kind::unsafeName);
            EXPECT_EQ(e->text(), std::string(c.variant).substr(c.repo == Repo::supertonic3 ? 4 : 0));
            EXPECT_NE(e->description().find(e->text()), std::string::npos);
        }
    }
    // Builders that take a free-form part refuse unsafe text too, here a streaming shape of "../x"
    // and a LuxTTS directory of "a/b".
    EXPECT_THROW(MN::ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision::int8, "../x"), ModelNameError);
    EXPECT_THROW(MN::LuxTts::textEncoderFile("a/b"), ModelNameError);
    // Nested but contained paths stay allowed.
    EXPECT_EQ(MN::getRequiredModelNames(Repo::sortformer, "v3/fp16/Custom.mlmodelc"),
              Names{"v3/fp16/Custom.mlmodelc"});
}

// Raw values are case-sensitive, and "fp16" is no encoder precision, which fits the variant table
// where "fp16" gives the default encoder. Each case must round-trip through its raw value.
TEST(ParakeetNames, PrecisionsAndSets) {
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("int8-v2"),
              ParakeetEncoderPrecision(ParakeetEncoderPrecision::int8V2));
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("INT8"), std::nullopt);
    EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue("fp16"), std::nullopt);
    for (auto p : ParakeetEncoderPrecision::allCases()) {
        EXPECT_EQ(ParakeetEncoderPrecision::fromRawValue(p.rawValue()), p);
    }
    // The int4 set swaps in the int4 encoder and keeps the v3 joint; neither the default encoder
    // nor the v2 joint appears.
    const Names int4 = MN::ASR::requiredModelsV3(ParakeetEncoderPrecision::int4);
    EXPECT_TRUE(int4.count("EncoderInt4.mlmodelc") && int4.count("JointDecisionv3.mlmodelc"));
    EXPECT_FALSE(int4.count("Encoder.mlmodelc") || int4.count("JointDecision.mlmodelc"));
    EXPECT_EQ(MN::ASR::requiredModelsFused().size(), 3u);
    // parakeetJa's vocabulary file differs from TDTJa's vocabularyFile constant.
    EXPECT_EQ(MN::ASR::vocabulary(Repo::parakeetJa), "parakeet_vocab.json");
    EXPECT_EQ(MN::TDTJa::vocabularyFile, "vocab.json");
}

// Eight threads fetch the Warble set at the same moment. Every returned address must be the same,
// so one shared object is built and reused, holding the nine names listed earlier.
TEST(ParakeetNames, SharedSetsAreBuiltOnceUnderConcurrentFirstUse) {
    std::vector<const Names*> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = &MN::Warble::requiredModels(); });
    }
    for (auto& t : threads) t.join();
    for (const Names* p : seen) EXPECT_EQ(p, seen.front());
    EXPECT_EQ(seen.front()->size(), 9u);
}

TEST(SortformerNames, Bundles) {
    using MN::Sortformer::ModelPrecision;
    using MN::Sortformer::Variant;
    // fastV2_1 at the default precision is the default bundle. The palettized precision only
    // changes the directory, from v3/fp16 to v3/palettized.
    EXPECT_EQ(MN::Sortformer::bundle(Variant::fastV2_1), MN::Sortformer::defaultBundle);
    EXPECT_EQ(MN::Sortformer::bundle(MN::Sortformer::defaultVariant), "v3/fp16/Sortformer_v2.1.mlmodelc");
    EXPECT_EQ(MN::Sortformer::bundle(Variant::fastV2, ModelPrecision::palettized),
              "v3/palettized/Sortformer_v2.mlmodelc");
    EXPECT_EQ(MN::Sortformer::offlineBundle(ModelPrecision::palettized),
              "v3/palettized/SortformerOffline_v2.1.mlmodelc");
    const Names all = MN::Sortformer::requiredModels();
    EXPECT_EQ(all.size(), 7u);
    EXPECT_TRUE(allStartWith(all, "v3/fp16/"));
    // Precision raw values are lower case; "FP16" is rejected.
    EXPECT_EQ(ModelPrecision::fromRawValue("palettized"), ModelPrecision(ModelPrecision::palettized));
    EXPECT_EQ(ModelPrecision::fromRawValue("FP16"), std::nullopt);
}

TEST(LseendNames, VariantsStepsAndBundles) {
    using MN::LSEEND::StepSize;
    using MN::LSEEND::Variant;
    // Out-of-range step counts are rejected, and a count of 3 maps to step300ms.
    EXPECT_EQ(StepSize::fromRawValue(0), std::nullopt);
    EXPECT_EQ(StepSize::fromRawValue(6), std::nullopt);
    EXPECT_EQ(StepSize::fromRawValue(3), StepSize(StepSize::step300ms));
    // A wide number that would wrap onto a case in a narrower type is no step size.
    EXPECT_EQ(StepSize::fromRawValue((int64_t{1} << 32) + 3), std::nullopt);
    EXPECT_EQ(StepSize(StepSize::step500ms).description(), "500ms");
    const Variant ami = Variant::ami;
    // name joins the variant's short name and the step; fileName prefixes the step directory and
    // appends .mlmodelc.
    EXPECT_EQ(ami.name(StepSize::step100ms), "ls_eend_ami_100ms");
    EXPECT_EQ(ami.fileName(StepSize::step100ms), "100ms/ls_eend_ami_100ms.mlmodelc");
    EXPECT_EQ(MN::LSEEND::bundle(Variant::callhome, StepSize::step200ms),
              std::vector<std::string>{"200ms/ls_eend_ch_200ms.mlmodelc"});
    EXPECT_EQ(MN::LSEEND::bundle(MN::LSEEND::defaultVariant, MN::LSEEND::defaultStep).front(),
              MN::LSEEND::defaultBundle.front());
    // allCases is read by index 0 to 3, so its order must be ami, callhome, dihard2, dihard3, each
    // mapped to its repository and short name.
    const Repo expectedRepos[] = {Repo::lseendAmi, Repo::lseendCallHome, Repo::lseendDihard2, Repo::lseendDihard3};
    const char* expectedNames[] = {"ls_eend_ami", "ls_eend_ch", "ls_eend_dih2", "ls_eend_dih3"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Variant::allCases()[i].repo(), expectedRepos[i]);
        EXPECT_EQ(Variant::allCases()[i].description(), expectedNames[i]);
    }
}

TEST(RecognitionNames, UnifiedSenseVoiceAndCanary) {
    using MN::ParakeetUnified::streamingEncoderFile;
    // Both precisions map the shape "70_13_13" to their named streaming-encoder constants.
    EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::int8, "70_13_13"),
              MN::ParakeetUnified::streamingEncoderInt8File);
    EXPECT_EQ(streamingEncoderFile(UnifiedEncoderPrecision::fp16, "70_13_13"),
              MN::ParakeetUnified::streamingEncoderFp16File);
    EXPECT_EQ(MN::ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision::fp16),
              "parakeet_unified_encoder.mlmodelc");
    // fp32 is no unified precision; fp16 parses.
    EXPECT_EQ(UnifiedEncoderPrecision::fromRawValue("fp32"), std::nullopt);
    EXPECT_EQ(UnifiedEncoderPrecision::fromRawValue("fp16"), UnifiedEncoderPrecision(UnifiedEncoderPrecision::fp16));
    // An empty optional variant gives the same SenseVoice set as the call without an argument.
    EXPECT_EQ(MN::SenseVoice::requiredModels(none), MN::SenseVoice::requiredModels());
    // Canary raw values are case-sensitive, and allCases begins with int4, the precision of
    // canary's default set.
    EXPECT_EQ(CanaryPrecision::fromRawValue("Int8"), std::nullopt);
    EXPECT_EQ(CanaryPrecision::allCases().front(), CanaryPrecision(CanaryPrecision::int4));
    // The CTC required set leaves out the vocabulary path.
    EXPECT_FALSE(MN::CTC::requiredModels().count(std::string(MN::CTC::vocabularyPath)));
    EXPECT_NE(MN::CohereTranscribe::requiredModelsLegacy(), MN::CohereTranscribe::requiredModels());
}

TEST(SynthesisNames, PocketStyleTtsSupertonicWarbleKokoroChatterbox) {
    // PocketTTS: the Neural Engine placements ignore the precision.
    const Names ane = MN::PocketTTS::requiredModels(PocketTtsPrecision::int8, PocketTtsModelPlacement::ane);
    EXPECT_TRUE(ane.count("flowlm_step_ane.mlmodelc"));
    EXPECT_FALSE(ane.count("flowlm_stepv2.mlmodelc"));
    EXPECT_TRUE(MN::PocketTTS::requiredModels(PocketTtsPrecision::int8).count("flowlm_stepv2.mlmodelc"));
    EXPECT_EQ(MN::PocketTTS::requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState),
              (Names{"pocket_state.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin"}));
    EXPECT_EQ(MN::PocketTTS::mimiEncoderFile, "mimi_encoderv2.mlmodelc");
    // The placement raw value is hyphenated; the camel-case spelling is rejected.
    EXPECT_EQ(PocketTtsModelPlacement::fromRawValue("aneState"), std::nullopt);
    EXPECT_EQ(PocketTtsModelPlacement::fromRawValue("ane-state"),
              PocketTtsModelPlacement(PocketTtsModelPlacement::aneState));

    // 100 is no bucket, so no bucket models are returned. StyleTTS2's default list is an ordered
    // sequence, so its first and last entries are pinned.
    EXPECT_TRUE(MN::StyleTTS2::bucketModels(100).empty());
    EXPECT_EQ(MN::StyleTTS2::requiredModels.front(), "text_encoder_fp16.mlmodelc");
    EXPECT_EQ(MN::StyleTTS2::requiredModels.back(), "decoder_upsample_fp16.mlmodelc");

    using MN::Supertonic3::requiredFiles;
    // Without a variant there are six files. "dyn-int8" swaps VectorEstimator for one variant file
    // and keeps six. "ane-w8" replaces it with the L128, L256 and L512 files, so 6 - 1 + 3 = 8.
    // "other" falls back to the plain set.
    const Names plain = requiredFiles(none);
    EXPECT_EQ(plain.size(), 6u);
    EXPECT_TRUE(plain.count("VectorEstimator.mlmodelc"));
    EXPECT_EQ(plain, MN::Supertonic3::requiredFiles());
    const Names dyn = requiredFiles("dyn-int8");
    EXPECT_EQ(dyn.size(), 6u);
    EXPECT_FALSE(dyn.count("VectorEstimator.mlmodelc"));
    EXPECT_TRUE(dyn.count("VectorEstimatorVariants/VectorEstimator_int8.mlmodelc"));
    const Names aneVe = requiredFiles("ane-w8");
    EXPECT_EQ(aneVe.size(), 8u);
    for (const char* f : {"VectorEstimatorVariants/VectorEstimator_L128_w8.mlmodelc",
                          "VectorEstimatorVariants/VectorEstimator_L256_w8.mlmodelc",
                          "VectorEstimatorVariants/VectorEstimator_L512_w8.mlmodelc"}) {
        EXPECT_TRUE(aneVe.count(f)) << f;
    }
    EXPECT_EQ(requiredFiles("other"), plain);
    // With no precision, the length alone names the estimator; the file form adds the
    // VectorEstimatorVariants/ directory and .mlmodelc.
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorName(std::nullopt, 128), "VectorEstimator_L128");
    EXPECT_EQ(MN::Supertonic3::vectorEstimatorFile(std::nullopt, 256),
              "VectorEstimatorVariants/VectorEstimator_L256.mlmodelc");

    EXPECT_EQ(MN::Warble::synthesizerFile(2048), "synthesizer_f2048.mlmodelc");

    // These sizes are the seven core bundles plus the language files from the first test: 7 + 3
    // for Chinese and 7 + 2 for the others.
    EXPECT_EQ(MN::VudiriDar::requiredModelsZh().size(), 10u);
    EXPECT_EQ(MN::VudiriDar::requiredModels().size(), 9u);
    EXPECT_EQ(MN::VudiriDar::requiredModelsJa().size(), 9u);

    // The nano and full chatterbox share one vocoder file. The standard capacity gives the default
    // set. Capacity raw values reject wrong case and the empty string.
    EXPECT_EQ(MN::ChatterboxNano::vocoderFile, MN::Chatterbox::vocoderFile);
    EXPECT_EQ(MN::ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity::standard),
              MN::ChatterboxNano::requiredModels());
    EXPECT_EQ(MN::Chatterbox::auxFiles[1], "tables/voice-default.safetensors");
    EXPECT_EQ(MN::ChatterboxNano::auxFiles.size(), 5u);
    EXPECT_EQ(ChatterboxNanoOutputCapacity::fromRawValue("Extended"), std::nullopt);
    EXPECT_EQ(ChatterboxNanoOutputCapacity::fromRawValue(""), std::nullopt);
}

TEST(SynthesisNames, LuxTtsVariantFromTheEnvironment) {
    struct Case { std::optional<std::string> env; const char* expected; };
    // The value is trimmed and lowercased, so " \tANE\n" and "Ane" both give ane. Empty, unknown
    // and internally spaced values such as "a ne" fall back to gpu.
    const Case cases[] = {
        {std::nullopt, "gpu"}, {" \tANE\n", "ane"}, {"gpu", "gpu"}, {"Ane", "ane"},
        {"coreml", "gpu"},     {"", "gpu"},         {"a ne", "gpu"},
    };
    for (const auto& c : cases) {
        // An empty optional unsets the variable for this case, and a value sets it.
        platform::env::ScopedEnv scoped("SONAVEX_LUXTTS_VARIANT", c.env);
        EXPECT_EQ(MN::LuxTts::defaultVariant(), c.expected) << c.env.value_or("<unset>");
        const Names files = MN::LuxTts::requiredFiles(none);
        EXPECT_TRUE(files.count(std::string(c.expected) + "/TextEncoder.mlmodelc"));
        EXPECT_TRUE(files.count(std::string(c.expected) + "/FmDecoder.mlmodelc"));
        // A given variant is used as it is, whatever the environment says.
        EXPECT_TRUE(MN::LuxTts::requiredFiles("custom").count("custom/TextEncoder.mlmodelc"));
    }
}

TEST(CatalogueEnumerations, HashByCase) {
    // Inserting the default variant adds nothing, since it is one of the seven cases.
    std::unordered_set<MN::Sortformer::Variant> variants;
    for (auto v : MN::Sortformer::Variant::allCases()) variants.insert(v);
    variants.insert(MN::Sortformer::defaultVariant);
    EXPECT_EQ(variants.size(), 7u);
    // 42 distinct cases: the 38 map entries of the first test plus the four LSEEND repositories.
    std::unordered_set<Repo> repos(Repo::allCases().begin(), Repo::allCases().end());
    EXPECT_EQ(repos.size(), 42u);
    // The same placement inserted twice hashes and compares equal, leaving one element.
    std::unordered_set<PocketTtsModelPlacement> placements = {PocketTtsModelPlacement::gpu,
                                                              PocketTtsModelPlacement::gpu};
    EXPECT_EQ(placements.size(), 1u);
}
