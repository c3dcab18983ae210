#pragma once
// Scripted Parakeet TDT prediction and joint networks, so the real decoder loop runs on designed encoder frames.
//
// Prediction network ("test.tdt.decoder"): inputs "targets" int32 [1, 1], "target_length" int32 [1] (must hold 1),
// "h_in"/"c_in" float32 [layers, 1, 640]; outputs "decoder" float32 [1, 1, 640] with element 0 = the token fed and
// element 1 = the feed count, "h_out" = h_in with element 0 increased by 1 (feeds so far), "c_out" = c_in with
// element 0 = the token fed. Every feed is logged (fedTokens()).
//
// Joint network ("test.tdt.joint"): inputs "encoder_step" float32 [1, H, 1], "decoder_step" float32 [1, 640, 1],
// both read through their strides. The label it is conditioned on is decoder_step[0]. Each encoder frame is a small
// script (TdtFrame): rules "after label L emit (token, duration class, probability)" tried in order, else a default
// decision. Outputs "token_id" int32, "token_prob" float32, "duration" int32 of [1, 1, 1], and optionally
// "top_k_ids" int32 / "top_k_logits" float32 of [K] taken from a per-token table in the bundle parameters.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/ml/Model.hpp"
#include "Platform/ml/MultiArray.hpp"

namespace sonavex::testsupport {

struct TdtDecision {
    int64_t token = 0;
    int64_t durationClass = 1;
    float probability = 0.9f;
};

struct TdtRule {
    int64_t afterLabel = 0;
    TdtDecision decision;
};

struct TdtFrame {
    TdtDecision otherwise;
    std::vector<TdtRule> rules;

    static TdtFrame blank(int64_t blankId, int64_t durationClass = 1) { return {{blankId, durationClass, 0.99f}, {}}; }
    static TdtFrame emit(int64_t token, int64_t durationClass, float probability = 0.9f) {
        return {{token, durationClass, probability}, {}};
    }
};

// How many rules fit a frame of width H.
int64_t tdtRulesPerFrame(int64_t hiddenSize);

// The encoder output for a frame script, [1, H, T] (hidden-major, the default) or [1, T, H]; `paddingFrames` extra
// frames hold blank decisions for `blankId`.
std::shared_ptr<platform::MLMultiArray> makeTdtEncoderOutput(const std::vector<TdtFrame>& frames, int64_t hiddenSize,
                                                             bool hiddenMajor = true);

struct TdtBundleOptions {
    int64_t hiddenSize = 16;
    int64_t decoderLayers = 2;
    // Top-K outputs: none when empty. Token -> (ids, logits); other tokens get ([token], [0]).
    bool withTopK = false;
    int64_t topK = 4;
    std::map<int64_t, std::pair<std::vector<int64_t>, std::vector<float>>> topKTable;
    // Declared element count of "token_id" (1 for a well-formed joint).
    int64_t tokenIdElements = 1;
    // Declare "top_k_ids" without "top_k_logits".
    bool topKIdsOnly = false;
};

struct TdtModels {
    std::shared_ptr<platform::MLModel> decoder;
    std::shared_ptr<platform::MLModel> joint;
};

// Registers both kernels (idempotent), writes Decoder.mlmodelc and Joint.mlmodelc into `folder` and loads them.
TdtModels writeAndLoadTdtModels(const std::filesystem::path& folder, const TdtBundleOptions& options = {});
void registerTdtKernels();

// Every token fed to any scripted prediction network since the last clear, in order.
std::vector<int64_t> tdtFedTokens();
void clearTdtFedTokens();

}  // namespace sonavex::testsupport
