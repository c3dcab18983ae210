#pragma once
// Synthetic Nemotron model folders with the exact file, feature and vocabulary names of the English engine and of
// the multilingual variants, for tests and benchmarks.
//
// Designed audio (tests/support/ToneSlots.hpp): every designed piece has its own tone; a burst starts on an encoder
// frame boundary (80 ms) and lasts whole frames. The models are conditioned, so that wiring faults decode wrongly
// or fail loudly:
// - The encoder finds each encoder frame's dominant tone in the mel frames after the carried-over ones and writes,
//   at the first frame of a burst, the piece's token id into element 0 of the frame and the token that must precede
//   it (the previous designed token of the stream, or the blank) into element 1; -1 and the blank elsewhere. It
//   keeps its own bookkeeping in the caches (call count, previous token, last frame's tone, a checksum of the mel
//   frames the next call must receive in front) and refuses caches or carried-over mel frames that are not its own
//   previous outputs. The multilingual encoder also writes "encoder_proj" [1, T, 640] with the same two values; its
//   stateful form keeps the channel and time caches as state, and its first token of a stream must follow the tag
//   of the prompt's language (prompt 1: "<en>", 2: "<de>", as the forced prefix seeds it) instead of the blank. The
//   load-time probe's mel is recognised and answered with a non-zero frame (or zeros, for the all-zero encoder).
// - The prediction network folds the fed token into "decoder_out" and element 0 of its states.
// - Joint, fused and batched variants emit a frame's token only when fed the token that must precede it, else the
//   blank. All layouts compute this one function.
// Every kernel counts its calls per model file (callCount) and its run time (kernelNanoseconds).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sonavex::testsupport {

struct NemotronBurst {
    std::string piece;       // a designed piece
    int64_t startFrame = 0;  // encoder frame (80 ms) of the stream
    int64_t frames = 2;
    float amplitude = 0.3f;
};

struct NemotronEnglishFolderOptions {
    int64_t chunkMs = 2240;      // 2240, 1120 or 560 (224, 112 or 56 new mel frames)
    bool withMetadata = true;    // without: the engine keeps its built-in geometry (needs 2240)
    bool withFusedDecoder = true;
    bool zeroEncoder = false;    // the encoder writes only zeros
    std::string failOnPiece;     // joint and fused models throw on a frame of this piece (an injected failure)
    std::string babblePiece;     // joint and fused models emit this piece on its frame whatever was fed
    bool flatEncoded = false;    // "encoded" comes as [D, T] (rank 2)
    int64_t logitsLength = 0;    // joint and fused logits of this length instead of vocabulary + blank
    std::vector<std::string> omit;  // files to leave out ("joint.mlmodelc", "tokenizer.json", ...)
};

// The multilingual variant's model files by stem.
enum class NemotronModel { encoder, decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj, jointBatched };

struct NemotronMultilingualFolderOptions {
    std::set<NemotronModel> models{NemotronModel::encoder, NemotronModel::decoder, NemotronModel::joint,
                                   NemotronModel::decoderJointNoEncProj, NemotronModel::jointBatched};
    std::set<NemotronModel> packaged;  // written as .mlpackage instead of .mlmodelc
    bool statefulEncoder = false;
    int64_t batchedK = 8;
    bool withMetadata = true;
    bool withTokenizer = true;
    std::string failOnPiece;  // every decoding layout throws on a frame of this piece (an injected failure)
    std::string babblePiece;  // every decoding layout emits this piece on its frame whatever was fed
    // The rescue encoder: this piece comes out only from fresh caches (the first two calls after a reset); from aged
    // caches its frames are blank, as a live stream that lost a word.
    std::string agedBlankPiece;
    // The encoder throws on the second call after a reset when that chunk holds no tone (an injected failure that
    // only a rescue's trailing silence meets, when the live stream speaks in its second chunk).
    bool failOnSilentSecondCall = false;
    // Malformed outputs: "encoder_proj" of another width, a rank-3 window "logits", an empty "token_id".
    int64_t projWidth = 640;
    bool flatWindowLogits = false;
    bool emptyTokenId = false;
    // Replaces one vocabulary entry (a duplicate "<blank>" for the repair tests).
    std::map<int64_t, std::string> vocabularyOverrides;
};

class SyntheticNemotron {
public:
    static const std::vector<std::string>& designedPieces();
    // id = 100 + the piece's slot.
    static int64_t tokenId(const std::string& piece);
    static std::set<int64_t> langTagIds();

    static constexpr int64_t englishBlank = 1024;
    static constexpr int64_t multilingualVocab = 256;  // blank id too
    static constexpr int64_t encoderWidth = 8;
    static constexpr int64_t englishHidden = 4;
    static constexpr int64_t multilingualHidden = 640;

    // 16 kHz samples holding the bursts, at least `minimumSamples` long.
    static std::vector<float> audio(const std::vector<NemotronBurst>& bursts, int64_t minimumSamples = 0);
    // Bursts for a sequence of pieces, `frames` long each with `gap` silent frames between, from `startFrame`.
    static std::vector<NemotronBurst> sentence(const std::vector<std::string>& pieces, int64_t startFrame,
                                               int64_t frames = 2, int64_t gap = 1);

    static void writeEnglishFolder(const std::filesystem::path& folder, const NemotronEnglishFolderOptions& options = {});
    static std::string englishMetadataJson(int64_t chunkMs);
    static void writeMultilingualFolder(const std::filesystem::path& folder,
                                        const NemotronMultilingualFolderOptions& options = {});
    static std::string multilingualMetadataJson();
    // id → piece of every id below the blank.
    static std::string vocabularyJson(int64_t vocabSize, const std::map<int64_t, std::string>& overrides = {});
    // File stem of a multilingual model ("decoder_joint_noencproj", ...).
    static std::string stem(NemotronModel model);

    static void registerKernels();
    // Calls per model file stem ("encoder", "decoder", "joint", "decoder_joint", ...; the English encoder is
    // "encoder_int8") since the last reset.
    static int64_t callCount(const std::string& stem);
    static int64_t kernelNanoseconds();
    static void resetCounters();
    // Called by every encoder run of a stream (not the load-time probe) on the thread that runs it, before the
    // encoder computes, with the run's number since the caches were made fresh (1 for the first chunk of a stream or
    // of a rescue): a test holds an engine there to look at it mid-stream. An empty hook removes it.
    using EncoderHook = std::function<void(int64_t run)>;
    static void setEncoderHook(EncoderHook hook);
};

}  // namespace sonavex::testsupport
