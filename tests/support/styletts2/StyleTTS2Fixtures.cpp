#include "tests/support/styletts2/StyleTTS2Fixtures.hpp"

#include <string>

#include "Platform/system/Files.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"

namespace sonavex::testsupport::styletts2 {

namespace {

void writeEcho(const std::filesystem::path& folder, const std::string& name) {
    MLBundleWriter(echoKernelId)
        .input(MLFeatureSpec::array("x", platform::MLMultiArrayDataType::float32, {1, 2}))
        .output(MLFeatureSpec::array("x_out", platform::MLMultiArrayDataType::float32, {1, 2}))
        .writeCompiled(folder, name);
}

}  // namespace

void writeStoreFolder(const std::filesystem::path& folder, const StoreFolderOptions& options) {
    registerStandardKernels();
    platform::fs::createDirectories(folder);
    if (options.defaults) {
        for (const char* name : {"text_encoder_fp16", "bert_fp16", "ref_encoder_fp16", "fused_diffusion_sampler_fp16",
                                 "duration_predictor_fp16", "fused_f0n_har_source", "decoder_pre_fp16",
                                 "decoder_upsample_fp16"}) {
            writeEcho(folder, name);
        }
    }
    for (int bucket : options.buckets) {
        writeEcho(folder, "bert_fp16_t" + std::to_string(bucket));
        writeEcho(folder, "fused_diffusion_sampler_fp16_t" + std::to_string(bucket));
    }
}

}  // namespace sonavex::testsupport::styletts2
