#pragma once
// A language pack's "constants_bin" folder: the BOS latent, the text embedding table, the tokenizer, the optional
// BOS-before-voice vector, and built-in voices stored as safetensors files of precomputed key/value caches.
//
// The safetensors reader is our own over the file's bytes: every length and offset is checked with 64-bit
// arithmetic before a byte is read, so no header, however made, reads outside the file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/foundation/Error.hpp"
#include "Sonavex/foundation/SentencePieceTokenizer.hpp"

namespace sonavex {

struct PocketTtsConstantsBundle {
    std::vector<float> bosEmbedding;    // exactly 32 values
    std::vector<float> textEmbedTable;  // row-major, 1024 values per row; row k embeds token id k
    SentencePieceTokenizer tokenizer;
    std::optional<std::vector<float>> bosBeforeVoice;  // exactly 1024 values when present
};

struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        // [2, 1, S, 16, 64] row-major: the keys of positions 0..S-1, then their values.
        std::vector<float> cache;
        int64_t offset = 0;  // positions the voice fills; the text starts here
    };
    std::vector<LayerCache> layers;  // layer 0 first
    int64_t cacheSeqLen = 0;         // S
};

// A voice: conditioning frames (cloned voices) or a key/value snapshot (built-in voices). The snapshot is shared,
// never changed after loading.
struct PocketTtsVoiceData {
    std::vector<float> audioPrompt;  // promptLength frames of 1024 values, frame-major
    int64_t promptLength = 0;
    std::shared_ptr<const PocketTtsVoiceCacheSnapshot> cacheSnapshot;
};

namespace PocketTtsConstantsLoader {

class LoadError : public Error {
public:
    enum class Kind { fileNotFound, invalidSize, malformed, tokenizerLoadFailed };

    static LoadError fileNotFound(std::string label);
    static LoadError invalidSize(std::string label, int64_t expected, int64_t actual);
    static LoadError malformed(std::string message);
    static LoadError tokenizerLoadFailed(std::string description);

    Kind kind() const { return kind_; }
    // The label or message the case carries.
    const std::string& text() const { return text_; }
    int64_t expected() const { return expected_; }
    int64_t actual() const { return actual_; }

private:
    LoadError(Kind kind, std::string text, int64_t expected, int64_t actual, std::string description);
    Kind kind_;
    std::string text_;
    int64_t expected_ = 0;
    int64_t actual_ = 0;
};

struct SafetensorsEntry {
    std::string dtype;  // as written
    std::vector<int64_t> shape;
    int64_t byteOffset = 0;  // absolute, inside the file
    int64_t byteCount = 0;
};

// The pack folder's constants (folder/constants_bin). Throws LoadError, or the file-reading error.
PocketTtsConstantsBundle load(const std::filesystem::path& packFolder);
// A built-in voice from packFolder/constants_bin/<sanitised name>.safetensors, in the snapshot form.
PocketTtsVoiceData loadVoice(const std::string& voiceName, const std::filesystem::path& packFolder);
// "bos_before_voice.bin" of a constants folder; absent when the file is not there.
std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const std::filesystem::path& constantsFolder);

// The voice name reduced to its letters, numbers and "_" (Unicode categories L and N): always one safe file-name
// component, possibly empty.
std::string sanitizeVoiceName(std::string_view name);

// Header of a safetensors file. Entries are visited in name order, so the error a bad file reports is stable.
std::map<std::string, SafetensorsEntry> parseSafetensors(std::string_view bytes, const std::string& fileLabel);
// The key/value snapshot held by a voice file's bytes.
PocketTtsVoiceCacheSnapshot voiceSnapshot(std::string_view bytes, const std::string& fileLabel);
PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const std::filesystem::path& file, const std::string& voiceName);

}  // namespace PocketTtsConstantsLoader

}  // namespace sonavex
