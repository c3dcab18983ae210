#pragma once
// A synthetic Kokoro model set whose audio encodes what the host fed it, so whole syntheses run without weights:
//
// - The seven stages carry the exact feature names and element types the synthesizer uses, with flexible token and
//   frame dimensions, and `model.mil` holds the flexible-shape marker. A stale set (fixed 16-token inputs, no marker)
//   stands for an old cache.
// - albert hands the ids on in "bert_dur" with padded strides; postAlbert checks them and predicts each id's
//   duration from a process-wide table (default 2 frames, the boundary id 1; `nanId` gives NaN, `hugeId` 5000,
//   `id1998`/`id1999` those counts), divided by the speed; alignment expands the ids over the frames it is given;
//   prosody makes "F0" values a half cannot hold (id + 2^-12), so noise (float32 "F0_curve") and vocoder (float16
//   "F0_curve", declared float32 here so the runtime cannot convert it) prove which precision the host sent.
// - The audio has three samples per frame: the id covering the frame, the style row (from the timbre half) and the
//   voice's tag. `decode` reads them back.
//
// Every kernel checks its inputs; a violation is recorded and fails the call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonavex::testing {
class LoopbackHub;
}

namespace sonavex::testsupport::kokoro {

inline constexpr int32_t nanId = 900;      // "¿"
inline constexpr int32_t hugeId = 901;     // "¡"
inline constexpr int32_t id1998 = 902;     // "¦"
inline constexpr int32_t id1999 = 903;     // "§"

// Registers the stage kernels (idempotent).
void registerKernels();
// Durations per id (frames before dividing by speed); unlisted ids use `defaultDuration`. Reset by clearRecords.
void setDurations(std::map<int32_t, float> durations, float defaultDuration = 2.0f);
std::vector<std::string> violations();
// Calls per stage raw value ("albert" ...), since the last clear.
std::map<std::string, int> stageCalls();
void clearRecords();
// Runs at the start of every stage call with the stage's raw value (outside the fixture's lock); cleared by
// clearRecords. Tests use it to act while a synthesis is under way.
void setStageHook(std::function<void(const std::string& stage)> hook);

// Character to id: printable ASCII (ids 1..95), IPA and spacing modifiers, Greek β and θ, ᵻ, bopomofo and the
// duration specials above.
const std::map<std::string, int32_t>& vocabulary();
std::string vocabJson();

// A style table whose row r holds r in its timbre half (column 1: `tag`) and 1000 + r in its prosody half.
std::vector<float> voiceTable(float tag);
std::string voicePackBinary(float tag);
std::string voicePackJson(float tag);

// The seven bundles in `folder`: flexible and current, or the stale set.
void writeStageBundles(const std::filesystem::path& folder, bool current = true);

struct DecodedAudio {
    std::vector<std::pair<int32_t, int32_t>> runs;  // (id, frames) in order
    int row = -1;                                   // the style row used
    float tag = 0;                                  // the voice's tag
    bool wellFormed = false;                        // three samples per frame, one row and tag throughout
};
DecodedAudio decode(const std::vector<float>& samples);

// Everything the hub serves for Kokoro, under one repository root folder:
//   ANE/, ANE-zh/, ANE-ja/: the stage bundles, vocab.json and default voices (the Mandarin folder also the g2pW
//   bundle); ANE/<voice>.bin and voices/<voice>.json for `englishVoices` (tags 2, 3, ...); voices/<voice>.bin for
//   `mandarinVoices`/`japaneseVoices`; ANE-zh/assets/ pinyin tables; ANE-ja/assets/ the compiled fixture dictionary
//   and a word list (when mecab-dict-index is present); at the root the English G2P bundles and vocabulary and
//   "us_lexicon_cache.json" (hello, world, cat, dog, church, blue, green and letter names).
struct HubTreeOptions {
    bool staleStages = false;
    std::vector<std::string> englishVoices;    // extra binary English voices
    std::vector<std::string> jsonOnlyVoices;   // English voices published only as JSON
    std::vector<std::string> mandarinVoices;   // extra Mandarin voices
};
// Compiles the Japanese fixture dictionary for the process (call it before pointing TMPDIR at a short-lived folder);
// false when mecab-dict-index is missing.
bool prepareJapaneseDictionary();
// The default voices carry tag 1. Returns false for the Japanese assets when the dictionary compiler is missing.
bool writeHubTree(const std::filesystem::path& root, const HubTreeOptions& options = {});
// The repository every Kokoro variant and the English G2P models come from ("Tarnwell/kokoro-82m-coreml").
std::string repositoryPath();
void publish(sonavex::testing::LoopbackHub& hub, const std::filesystem::path& root);

// The English G2P model's scripted words: "zorp" gives "zɔɹp".
inline constexpr const char* g2pWord = "zorp";
inline constexpr const char* g2pPhonemes = "z\u0254\u0279p";

}  // namespace sonavex::testsupport::kokoro
