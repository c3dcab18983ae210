#pragma once
// Fixtures of the Mandarin front end, all made by the tests:
// - writers for "pinyin_single.bin" and "pinyin_phrases.bin" (records in the order given, so duplicates and
//   damaged files can be built too);
// - a scripted g2pW classifier bundle: inputs "input_ids", "attention_mask", "token_type_ids" (int32 [1, N]) and
//   "target_position" (int32 [1]); its logits [1, labelCount] favour the label a table gives for the target's
//   vocabulary id and the id to its left (a rule with leftId -1 matches any neighbour). It checks the mask and the
//   type ids against the ids it sees and records the target positions it was asked about;
// - the jieba peer (`jieba_peer.py`, run with /usr/bin/python3), which converts jieba.finalseg's HMM probabilities
//   into our table files and segments generated Han runs with jieba.finalseg.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ml/MultiArray.hpp"

namespace sonavex::testsupport {

std::string singlesFile(const std::vector<std::pair<uint32_t, std::vector<std::string>>>& records);
std::string phrasesFile(const std::vector<std::pair<std::string, std::vector<std::string>>>& records);

struct G2pwRule {
    int32_t targetId = 0;
    int32_t leftId = -1;  // -1: any left neighbour
    int64_t label = 0;
};

struct G2pwScript {
    std::vector<G2pwRule> rules;   // first matching rule wins; no match: every logit equal (0)
    int64_t labelCount = 4;
    platform::MLMultiArrayDataType logitsType = platform::MLMultiArrayDataType::float32;
    bool stridedLogits = false;    // logits over memory with stride 2, decoys (huge scores) in between
    int32_t failOnTargetId = -1;   // the kernel throws when the target's id is this
    bool omitLogits = false;       // the bundle's only output is named "scores" instead of "logits"
};

// Writes folder/g2pw.mlmodelc (registering the kernel first).
std::filesystem::path writeG2pwBundle(const std::filesystem::path& folder, const G2pwScript& script);
// Target positions the scripted kernel received, in call order, since the last clear.
std::vector<int64_t> g2pwTargetPositions();
std::vector<std::string> g2pwViolations();
void clearG2pwRecords();

// Runs the jieba peer: `mode` "compare" writes the three table files and "runs.txt" (run TAB words joined by
// spaces) for `count` generated runs; "time" writes the tables and "text.txt" of about `count` bytes of Han runs,
// one per line, and prints jieba.finalseg's seconds for them. Returns the exit status (3: jieba missing) and the
// peer's standard output.
struct PeerResult {
    int status = -1;
    std::string output;
};
PeerResult runJiebaPeer(const std::string& mode, const std::filesystem::path& folder, int64_t count, uint32_t seed);

}  // namespace sonavex::testsupport
