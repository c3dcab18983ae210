#pragma once
// Model file names of StyleTTS 2 and Warble. Part of the catalogue (Sonavex/hub/ModelNames.hpp): engines include only
// their own family's names, so a change here rebuilds only that family and the catalogue.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/CaseHash.hpp"
#include "Sonavex/hub/ModelNames.hpp"

namespace sonavex {

namespace ModelNames {

namespace StyleTTS2 {
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
// The eight stage bundles in pipeline order.
inline constexpr std::array<std::string_view, 8> requiredModels = {
    textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile,
    durationPredictorFile, fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile,
};
// The stage bundles and the six token-bucket bundles.
const NameSet& allModels();
// The BERT and sampler bundles of token bucket 64, 128 or 256; empty for any other value.
NameSet bucketModels(int t);
}  // namespace StyleTTS2

namespace Warble {
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// "synthesizer_f" + frames + ".mlmodelc".
std::string synthesizerFile(int frames);
// One synthesizer per frame bucket, and the encoder.
const NameSet& requiredModels();
}  // namespace Warble

}  // namespace ModelNames
}  // namespace sonavex
