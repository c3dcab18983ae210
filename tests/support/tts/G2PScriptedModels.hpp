#pragma once
// Scripted grapheme-to-phoneme encoder/decoder bundles, for the English model (character ids, start/end tokens,
// position ids and a causal mask) and the byte-level multilingual model (bytes + 3, attention mask, start token 0).
//
// The encoder hands its input ids on inside its hidden states (element [0, i, 0] is id i, in float16, so the decoder
// must receive the encoder's array itself). The decoder reads those ids back and looks them up in a token table: an
// entry maps the encoder's ids to the tokens to emit, one per step, followed by the end token. At the last position
// the entry's next token scores highest; earlier positions favour a decoy id and the last id is NaN at every
// position, so a decoder that reads the wrong position or lets NaN win picks the wrong token. Every call checks its
// own inputs (the decoder's ids are the start token plus the tokens emitted so far; the English position ids are
// 2...T+1 and the causal mask is 0 on and below the diagonal and -10000 above; the multilingual attention mask is the
// encoder's, all ones). A violated check is recorded (`violations()`) and fails the call.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ml/MultiArray.hpp"

namespace sonavex::testsupport {

struct G2PTableEntry {
    std::vector<int64_t> encoderIds;  // exactly as the encoder receives them
    std::vector<int64_t> tokens;      // emitted in order; the end token follows
    bool failDecoder = false;         // the decoder fails for this entry
};

struct G2PScript {
    std::vector<G2PTableEntry> table;
    int64_t vocabSize = 32;     // V, the last dimension of the logits
    int64_t startToken = 1;     // the first decoder id (English: bos; multilingual: 0)
    int64_t endToken = 2;
    platform::MLMultiArrayDataType logitsType = platform::MLMultiArrayDataType::float32;
    bool paddedLogits = false;  // logits returned with padded rows (strides larger than contiguous)
    std::vector<int64_t> failingEncoderIds;  // the encoder fails when its input holds one of these
};

// Registers the kernels "test.g2p.encoder", "test.g2p.decoder", "test.mg2p.encoder", "test.mg2p.decoder"
// (idempotent).
void registerG2PKernels();

// G2PEncoder.mlmodelc and G2PDecoder.mlmodelc in `folder`.
void writeEnglishG2PBundles(const std::filesystem::path& folder, const G2PScript& script);
// MultilingualG2PEncoder.mlmodelc and MultilingualG2PDecoder.mlmodelc in `folder`.
void writeMultilingualG2PBundles(const std::filesystem::path& folder, const G2PScript& script);

// Input violations seen by the scripted kernels since the last clear, and the number of decoder calls.
std::vector<std::string> g2pViolations();
int64_t g2pDecoderCalls();
void clearG2PRecords();

}  // namespace sonavex::testsupport
