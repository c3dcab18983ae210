/*
 * Builds a synthetic PocketTTS repository on disk for tests: bundle descriptions whose kernel ids
 * point at the synthetic kernels, plus the constants those kernels and the loader read. writePack
 * registers the kernels, then writes every bundle for one language in both cache layouts, the
 * constants folder and decoy files; writeRepositoryRoot writes the shared half-precision encoder
 * and pseudo-inverse file. The tokenizer is trained once per process with the spm_train command.
 * Markers written into the text embedding table and voice caches are what drive the kernels'
 * end-of-speech rule. publish then serves the tree from a LoopbackHub.
 */
#include "tests/support/pockettts/SyntheticPocketTts.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "Platform/ml/Kernel.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/SentencePieceTokenizer.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "Sonavex/hub/names/PocketTtsNames.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"
#include "tests/support/hub/LoopbackHub.hpp"

namespace sonavex::testsupport {

namespace fs = std::filesystem;
namespace Names = ModelNames::PocketTTS;
using platform::MLMultiArrayDataType;

namespace {

constexpr auto f32 = MLMultiArrayDataType::float32;
constexpr auto f16 = MLMultiArrayDataType::float16;
// Joint layout: keys and values share one array, with the first dimension 2 selecting the half;
// the split layout below holds one of them.
const std::vector<int64_t> kJointCache{2, 1, 512, 16, 64};
const std::vector<int64_t> kSplitCache{1, 512, 16, 64};

// Renders a shape as a JSON array, for example {2, 1, 512} becomes "[2,1,512]" and an empty shape
// becomes "[]".
std::string shapeJson(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
    return s + "]";
}

// Conditioning rows: one at a time (the step) or up to 256 at once (the prefill).
MLFeatureSpec conditioningInput() {
    // Dimension 1 is ranged from 1 to 256 rows, with 256 as the default shape.
    return MLFeatureSpec::ranged("conditioning", f32, {1, 256, 1024}, {{1, 1}, {1, 256}, {1024, 1024}});
}

void addJointCaches(MLBundleWriter& w, int64_t layers) {
    for (int64_t i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        w.input(MLFeatureSpec::array("cache" + n, f32, kJointCache));
        w.input(MLFeatureSpec::array("position" + n, f32, {1}));
        // Discovered names: odd numbers carry caches, even ones positions.
        w.output(MLFeatureSpec::array("new_cache_" + std::to_string(2 * i + 1), f32, kJointCache));
        w.output(MLFeatureSpec::array("new_cache_" + std::to_string(2 * i + 2), f32, {1}));
    }
}

void addSplitCaches(MLBundleWriter& w, int64_t layers) {
    for (int64_t i = 0; i < layers; ++i) {
        const std::string n = std::to_string(i);
        w.input(MLFeatureSpec::array("k_cache" + n, f32, kSplitCache));
        w.input(MLFeatureSpec::array("v_cache" + n, f32, kSplitCache));
        w.input(MLFeatureSpec::array("position" + n, f32, {1}));
        w.output(MLFeatureSpec::array("new_k_cache" + n, f32, kSplitCache));
        w.output(MLFeatureSpec::array("new_v_cache" + n, f32, kSplitCache));
        w.output(MLFeatureSpec::array("new_position" + n, f32, {1}));
    }
}

// Mixed-language, accented sentences; repeated four times below to give the unigram trainer enough
// text for its vocabulary.
const char* kCorpus[] = {
    "Hello world.",
    "The quick brown fox jumps over the lazy dog.",
    "She sells sea shells by the sea shore.",
    "How are you today? I am fine, thank you.",
    "This is a short sentence. This is another one!",
    "Numbers like one, two and three are spoken as words.",
    "Bonjour le monde. Comment allez-vous aujourd'hui ?",
    "Le renard brun saute par-dessus le chien paresseux.",
    "Il fait beau, et nous allons au marché.",
    "Merci beaucoup, à bientôt mes amis.",
    "Guten Tag, wie geht es Ihnen heute?",
    "Buenos días, ¿cómo estás? Muy bien, gracias.",
    "Bom dia, tudo bem com você?",
    "Buongiorno, come stai oggi?",
    "Straße, Grüße, Größe und Übermut.",
    "A long time ago, in a quiet little town, there lived an old clockmaker.",
    "Every morning he opened his shop and wound every clock on the wall.",
    "Children would stop by the window to watch the tiny gears turn.",
};

}  // namespace

// ---- Safetensors ----------------------------------------------------------------------------------------------

std::string floatBytes(const std::vector<float>& values) {
    // Raw floats in host byte order, four bytes each; an empty vector yields an empty string
    // without touching memcpy.
    std::string out(values.size() * 4, '\0');
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

std::string int64Bytes(int64_t value) {
    std::string out(8, '\0');
    std::memcpy(out.data(), &value, 8);
    return out;
}

// Safetensors layout: an 8-byte header length from int64Bytes, the JSON header, then all tensor
// bytes back to back. Offsets are relative to the start of the data, so tensors of 8 and 4 bytes
// get [0,8] and [8,12].
std::string safetensorsFile(const std::vector<SafetensorsTensor>& tensors) {
    std::string header = "{";
    std::string data;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const auto& t = tensors[i];
        const size_t begin = data.size();
        data += t.bytes;
        header += (i ? "," : "");
        header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":" + shapeJson(t.shape) +
                  ",\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
    }
    header += "}";
    return int64Bytes(static_cast<int64_t>(header.size())) + header + data;
}

float voiceCacheValue(int64_t layer, int64_t index) {
    // Layer number plus a fraction that cycles every 1000 elements, e.g. layer 2, index 1234 gives
    // 2.234.
    return static_cast<float>(layer) + static_cast<float>(index % 1000) / 1000.0f;
}

std::string voiceFile(int64_t layers, int64_t seqLen, int64_t offset) {
    std::vector<SafetensorsTensor> tensors;
    for (int64_t i = 0; i < layers; ++i) {
        // Key and value halves of seqLen rows, each row 16 × 64 = 1024 floats.
        std::vector<float> cache(static_cast<size_t>(2 * seqLen * 1024));
        for (size_t k = 0; k < cache.size(); ++k) cache[k] = voiceCacheValue(i, static_cast<int64_t>(k));
        const std::string prefix = "transformer.layers." + std::to_string(i) + ".self_attn/";
        tensors.push_back({prefix + "cache", "F32", {2, 1, seqLen, 16, 64}, floatBytes(cache)});
        tensors.push_back({prefix + "offset", "I64", {1}, int64Bytes(offset)});
    }
    // A tensor outside every layer prefix, so a loader has to pick the layer entries by name.
    tensors.push_back({"unrelated.weight", "F32", {2}, floatBytes({1, 2})});
    return safetensorsFile(tensors);
}

// ---- Tokenizer ------------------------------------------------------------------------------------------------

const std::string& SyntheticPocketTts::tokenizerModel() {
    // Trained once per process; if training throws, the static is not initialised, so the next
    // call tries again.
    static const std::string model = [] {
        platform::fs::TemporaryDirectory dir("pocket-spm");
        std::string corpus;
        for (int repeat = 0; repeat < 4; ++repeat)
            for (const char* line : kCorpus) corpus += std::string(line) + "\n";
        platform::fs::writeFile(dir.path() / "corpus.txt", corpus);
        // Paths are single-quoted for the shell, and all trainer output is discarded.
        const std::string command = "spm_train --input='" + (dir.path() / "corpus.txt").string() + "' --model_prefix='" +
                                    (dir.path() / "pocket").string() +
                                    "' --vocab_size=160 --model_type=unigram --character_coverage=1.0 "
                                    "--byte_fallback=false --hard_vocab_limit=false --minloglevel=2 >/dev/null 2>&1";
        // Any nonzero exit status, including a missing spm_train, becomes an exception.
        if (std::system(command.c_str()) != 0) throw std::runtime_error("spm_train failed (is sentencepiece installed?)");
        return platform::fs::readFile(dir.path() / "pocket.model");
    }();
    return model;
}

// ---- Bundles --------------------------------------------------------------------------------------------------

void SyntheticPocketTts::writeConditioner(const fs::path& folder, const std::string& name, int64_t layers, bool ane) {
    MLBundleWriter w(conditionerKernelId);
    w.input(conditioningInput());
    // Optional, so the conditioner falls back to the full row count of the conditioning input.
    w.input(MLFeatureSpec::array("valid_len", f32, {1}).makeOptional());
    // The ANE variant uses split key and value caches with new_position outputs; the other uses
    // joint caches with numbered new_cache_ outputs.
    if (ane) {
        addSplitCaches(w, layers);
    } else {
        addJointCaches(w, layers);
    }
    w.writeCompiled(folder, name);
}

void SyntheticPocketTts::writeFlowLM(const fs::path& folder, const std::string& name, int64_t layers, bool ane) {
    MLBundleWriter w(flowLMKernelId);
    w.input(MLFeatureSpec::array("sequence", f32, {1, 1, 32}));
    if (ane) {
        addSplitCaches(w, layers);
        w.output(MLFeatureSpec::array("transformer_out", f32, {1, 1, 1024}));
        w.output(MLFeatureSpec::array("is_eos", f32, {1, 1, 1}));
    } else {
        w.input(MLFeatureSpec::array("bos_emb", f32, {32}));
        addJointCaches(w, layers);
        // These output names are the ones the flowLM kernel writes in the joint layout.
        w.output(MLFeatureSpec::array("var_812", f32, {1, 1, 1024}));
        w.output(MLFeatureSpec::array("var_1203", f32, {1, 1, 1}));
    }
    w.writeCompiled(folder, name);
}

void SyntheticPocketTts::writeFlowDecoder(const fs::path& folder) {
    MLBundleWriter(flowDecoderKernelId)
        .input(MLFeatureSpec::array("transformer_out", f32, {1, 1024}))
        .input(MLFeatureSpec::array("latent_init", f32, {1, 32}))
        .output(MLFeatureSpec::array("latent_final", f32, {1, 32}))
        .writeCompiled(folder, "flow_decoder_fused");
}

// The order of this list fixes the var_ numbers given to the outputs in writeMimiDecoder.
const std::vector<std::pair<std::string, std::vector<int64_t>>>& SyntheticPocketTts::mimiStates() {
    static const std::vector<std::pair<std::string, std::vector<int64_t>>> states{
        {"upsample_partial", {1, 512, 16}}, {"attn0_cache", {2, 1, 8, 64, 64}}, {"attn0_offset", {1}},
        {"attn1_cache", {2, 1, 8, 64, 64}}, {"attn1_offset", {1}},             {"conv0_prev", {1, 512, 6}},
        {"conv0_first", {1}},               {"conv_final_prev", {1, 64, 2}},   {"conv_final_first", {1}},
    };
    return states;
}

void SyntheticPocketTts::writeMimiDecoder(const fs::path& folder, bool pairedByName) {
    MLBundleWriter w(mimiKernelId);
    w.input(MLFeatureSpec::array("latent", f32, {1, 32}));
    w.output(MLFeatureSpec::array("audio", f32, {1, 1, 1920}));
    // Numbered so that text order and number order differ (var_100 sorts before var_95 as text).
    int64_t number = 95;
    std::string pairs;
    for (const auto& [name, shape] : mimiStates()) {
        // When pairedByName is set, each output shares its input's name; otherwise the first state
        // becomes var_95, the next var_96, and so on.
        const std::string output = pairedByName ? name : "var_" + std::to_string(number++);
        w.input(MLFeatureSpec::array(name, f32, shape));
        w.output(MLFeatureSpec::array(output, f32, shape));
        // Builds entries such as "var_95":"upsample_partial", mapping output name to input name,
        // which makeMimi reads back.
        pairs += (pairs.empty() ? "" : ",") + ("\"" + output + "\":\"" + name + "\"");
    }
    w.parameters("{\"pairs\":{" + pairs + "}}");
    w.writeCompiled(folder, "mimi_decoder");
}

void SyntheticPocketTts::writeStateBundle(const fs::path& folder, int64_t layers) {
    MLBundleWriter w(stateKernelId);
    for (int64_t i = 0; i < layers; ++i) {
        // States are float16, so the state kernel reads and writes them as half bits through their
        // strides.
        w.state("k_cache" + std::to_string(i), f16, kSplitCache);
        w.state("v_cache" + std::to_string(i), f16, kSplitCache);
    }
    w.function("prefill",
               {MLFeatureSpec::array("conditioning", f32, {1, 256, 1024}), MLFeatureSpec::array("valid_len", f32, {1}),
                MLFeatureSpec::array("position", f32, {1})},
               {MLFeatureSpec::array("new_position", f32, {1})});
    w.function("generate",
               {MLFeatureSpec::array("sequence", f32, {1, 1, 32}), MLFeatureSpec::array("latent_init", f32, {1, 32}),
                MLFeatureSpec::array("position", f32, {1})},
               {MLFeatureSpec::array("latent_final", f32, {1, 32}), MLFeatureSpec::array("is_eos", f32, {1, 1, 1})});
    // Calls that name no function run generate.
    w.defaultFunction("generate");
    w.writeCompiled(folder, "pocket_state");
}

void SyntheticPocketTts::writeMimiEncoder(const fs::path& folder, const std::string& name) {
    // Only the v2 encoder emits float16 conditioning with padded rows; the v3 encoder written into
    // each pack emits float32.
    const bool half = name == "mimi_encoderv2";
    MLBundleWriter(encoderKernelId)
        .input(MLFeatureSpec::array("audio", f32, {1, 1, 240000}))
        .output(MLFeatureSpec::array("conditioning", half ? f16 : f32, {1, 125, 1024}))
        .parameters(half ? "{\"half\":true}" : "{\"half\":false}")
        .writeCompiled(folder, name);
}

// Target values follow cos(0.37k) and the others sin(0.11k), both scaled by 0.05; index 0 gives
// 0.05 and 0 respectively.
float SyntheticPocketTts::projectionValue(int64_t index, bool target) {
    const double k = static_cast<double>(index);
    return static_cast<float>(target ? std::cos(k * 0.37) * 0.05 : std::sin(k * 0.11) * 0.05);
}

void SyntheticPocketTts::writeConstants(const fs::path& c, PocketTtsLanguage language, const PocketPackOptions& options) {
    platform::fs::createDirectories(c);
    std::vector<float> bos(32);
    // Values 0.00, 0.01, … 0.31.
    for (size_t i = 0; i < bos.size(); ++i) bos[i] = 0.01f * static_cast<float>(i);
    platform::fs::writeFile(c / "bos_emb.bin", floatBytes(bos));
    const std::string& tokenizer = tokenizerModel();
    platform::fs::writeFile(c / "tokenizer.model", tokenizer);
    // One table row per tokenizer piece, so every token id has an embedding row.
    const size_t rows = SentencePieceTokenizer(std::string_view(tokenizer)).pieces().size();
    std::vector<float> table(rows * 1024);
    for (size_t i = 0; i < table.size(); ++i) {
        const size_t row = i / 1024, col = i % 1024;
        // Row layout: element 0 holds the token id and element 1 the textMarker that eosLogitAt
        // counts as a text row. For row 5 this gives 5, textMarker, 2/4096, 3/4096, and so on.
        table[i] = col == 0 ? static_cast<float>(row) : col == 1 ? textMarker : static_cast<float>(col) / 4096.0f;
    }
    platform::fs::writeFile(c / "text_embed_table.bin", floatBytes(table));
    if (options.withBosBeforeVoice) platform::fs::writeFile(c / "bos_before_voice.bin", floatBytes(std::vector<float>(1024, 0.5f)));
    // The speaker projection file is only written for 24-layer languages.
    if (options.withProjectionFiles && language.transformerLayers() == 24)
    {
        std::vector<float> target(1024 * 32);
        for (size_t k = 0; k < target.size(); ++k) target[k] = projectionValue(static_cast<int64_t>(k), true);
        platform::fs::writeFile(c / Names::speakerProjWeightFile, floatBytes(target));
    }
    platform::fs::writeFile(c / (std::string(PocketTtsConstants::defaultVoice) + ".safetensors"),
                            voiceFile(language.transformerLayers(), options.voiceSeqLen, options.voiceOffset));
    platform::fs::createDirectories(c / "mimi_init_state");
    // Initial attn0_offset of 7: the mimi kernel adds 0.007 to its first audio samples and returns
    // 8 as the next offset.
    platform::fs::writeFile(c / "mimi_init_state" / "attn0_offset.bin", floatBytes({7}));
    platform::fs::writeFile(c / "mimi_init_state" / "conv0_first.bin", floatBytes({1}));
}

fs::path SyntheticPocketTts::writePack(const fs::path& repositoryRoot, PocketTtsLanguage language,
                                       const PocketPackOptions& options) {
    registerKernels();
    const fs::path pack = repositoryRoot / language.repoSubdirectory();
    platform::fs::createDirectories(pack);
    const int64_t layers = language.transformerLayers();
    // Each model is written in both layouts; flowlm_step and flowlm_stepv2 get identical
    // joint-cache descriptions.
    writeConditioner(pack, "cond_prefill", layers, false);
    writeFlowLM(pack, "flowlm_step", layers, false);
    writeFlowLM(pack, "flowlm_stepv2", layers, false);
    writeConditioner(pack, "cond_prefill_ane", layers, true);
    writeFlowLM(pack, "flowlm_step_ane", layers, true);
    writeFlowDecoder(pack);
    writeMimiDecoder(pack, options.mimiPairedByName);
    if (options.withStateBundle) writeStateBundle(pack, layers);
    writeMimiEncoder(pack, "mimi_encoderv3");
    writeConstants(pack / Names::constantsBinDir, language, options);
    // Decoys that a pack download must leave on the hub.
    MLBundleWriter(stubKernelId).output(MLFeatureSpec::array("x", f32, {1})).writePackage(pack, "flowlm_step");
    platform::fs::writeFile(pack / "verify.wav", "RIFF....WAVE");
    platform::fs::createDirectories(pack / "constants");
    platform::fs::writeFile(pack / "constants" / "bos_emb.bin", "stale");
    return pack;
}

void SyntheticPocketTts::writeRepositoryRoot(const fs::path& repositoryRoot) {
    registerKernels();
    platform::fs::createDirectories(repositoryRoot);
    // The root holds the half-precision v2 encoder, whose output rows are padded.
    writeMimiEncoder(repositoryRoot, "mimi_encoderv2");
    // Stored as 32 × 1024 floats, the same element count as the 1024 × 32 speaker projection.
    std::vector<float> pinv(32 * 1024);
    for (size_t k = 0; k < pinv.size(); ++k) pinv[k] = projectionValue(static_cast<int64_t>(k), false);
    platform::fs::writeFile(repositoryRoot / Names::encoderRecoverPinvFile, floatBytes(pinv));
}

PocketTtsVoiceData SyntheticPocketTts::voiceAt(int64_t layers, int64_t offset, bool endless,
                                               std::optional<float> risingEosLogit) {
    auto snapshot = std::make_shared<PocketTtsVoiceCacheSnapshot>();
    // One cached row per layer: 2 × 1024 floats are the key and value of row 0.
    snapshot->cacheSeqLen = 1;
    for (int64_t i = 0; i < layers; ++i) {
        PocketTtsVoiceCacheSnapshot::LayerCache layer;
        layer.cache.assign(2 * 1024, 0.25f);
        // Key element 0 of row 0 is the marker eosLogitAt checks first. A rising logit is applied
        // after the endless marker, so it wins if both are given, and its value goes in element 2.
        if (endless) layer.cache[0] = endlessMarker;
        if (risingEosLogit) {
            layer.cache[0] = risingLogitMarker;
            layer.cache[2] = *risingEosLogit;
        }
        layer.offset = offset;
        snapshot->layers.push_back(std::move(layer));
    }
    PocketTtsVoiceData voice;
    voice.cacheSnapshot = std::move(snapshot);
    return voice;
}

// The hub path comes from the repository definition, so publish mirrors the real remote location.
std::string SyntheticPocketTts::remotePath() { return Repo(Repo::pocketTts).remotePath(); }

void SyntheticPocketTts::publish(testing::LoopbackHub& hub, const fs::path& repositoryRoot) {
    hub.addTree(remotePath(), repositoryRoot);
}

}  // namespace sonavex::testsupport
