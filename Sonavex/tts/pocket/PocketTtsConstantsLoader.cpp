/*
 * Reads a pack's constants_bin folder into memory. load checks and reads the BOS vector (32
 * floats), the text embedding table (a non-empty multiple of 1024 floats), the SentencePiece
 * tokenizer and the optional bos_before_voice vector (1024 floats). loadVoice turns a sanitised
 * voice name into a safetensors path and parses that file's key/value caches into a snapshot
 * shared by pointer. Each failure detected here is thrown as a LoadError whose kind tells a
 * missing file, a wrong size, malformed content or a tokenizer that refused its bytes apart. Float
 * files are raw 32-bit values copied byte for byte.
 */
#include "Sonavex/tts/pocket/PocketTtsConstantsLoader.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "Platform/system/Files.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/tts/frontend/Safetensors.hpp"
#include "Sonavex/tts/frontend/TextRules.hpp"

namespace sonavex::PocketTtsConstantsLoader {

namespace fs = std::filesystem;

namespace {

// One logger for the loader, created on first use; a function-local static is initialised once
// even when several threads get here together.
const AppLogger& pocketTtsConstantsLoaderLogger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// Builds the message of an invalidSize error, e.g. "bos_emb", 32, 31 gives "bos_emb (expected 32,
// actual 31)".
std::string describeSize(const std::string& label, int64_t expected, int64_t actual) {
    return label + " (expected " + std::to_string(expected) + ", actual " + std::to_string(actual) + ")";
}

// Whole little-endian 32-bit floats of a byte range; 1 to 3 trailing bytes are ignored.
std::vector<float> floatsOf(std::string_view bytes) {
    std::vector<float> out(bytes.size() / 4);
    // memcpy instead of a pointer cast, because the string's bytes need not be 4-byte aligned; the
    // empty check keeps memcpy away from a zero-length copy.
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Renders a shape for error messages: {2, 1, 7, 16, 64} becomes "[2, 1, 7, 16, 64]", an empty
// shape "[]".
std::string shapeText(const std::vector<int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

// Lists a map's keys in ascending order, e.g. layers {0, 1, 3} give "[0, 1, 3]", so a cache/offset
// mismatch shows which layers each side has.
std::string indexListText(const std::map<int, std::string>& m) {
    std::string s = "[";
    bool first = true;
    for (const auto& [k, _] : m) {
        if (!first) s += ", ";
        first = false;
        s += std::to_string(k);
    }
    return s + "]";
}

// A decimal integer with an optional sign. `outOfRange` is set for digits beyond the range of int.
std::optional<int> decimalInt(std::string_view text, bool& outOfRange) {
    outOfRange = false;
    // The sign is stripped only for the digit check; parseInteger still gets the full text, sign
    // included.
    const std::string_view digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? text.substr(1) : text;
    // Empty text, a bare sign or any non-digit gives nullopt with outOfRange false, so the caller
    // treats the name as not a layer entry.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::optional<int64_t> value = ttstext::parseInteger(text);
    // Once the text is known to be all digits, a failed parse or a value outside int is reported
    // as out of range, e.g. "99999999999" fits int64 but exceeds INT_MAX.
    if (!value || *value > INT_MAX || *value < INT_MIN) {
        outOfRange = true;
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

// Whole-file read; an error from readFile reaches the caller unchanged.
std::vector<float> readFloatFile(const fs::path& file) { return floatsOf(platform::fs::readFile(file)); }

}  // namespace

// The kind doubles as the numeric error code under one domain string, while the label, sizes and
// full description are kept apart so callers can inspect them.
LoadError::LoadError(Kind kind, std::string text, int64_t expected, int64_t actual, std::string description)
    : Error(std::move(description), "Sonavex.PocketTtsConstantsLoader.LoadError", static_cast<long>(kind)),
      kind_(kind),
      text_(std::move(text)),
      expected_(expected),
      actual_(actual) {}

// text keeps the bare label while the description adds the prefix; expected and actual stay 0 for
// kinds without sizes.
LoadError LoadError::fileNotFound(std::string label) {
    std::string d = "PocketTTS constants file not found: " + label;
    return LoadError(Kind::fileNotFound, std::move(label), 0, 0, std::move(d));
}
LoadError LoadError::invalidSize(std::string label, int64_t expected, int64_t actual) {
    std::string d = describeSize(label, expected, actual);
    return LoadError(Kind::invalidSize, std::move(label), expected, actual, std::move(d));
}
// The same message serves as both text and description.
LoadError LoadError::malformed(std::string message) {
    std::string d = message;
    return LoadError(Kind::malformed, std::move(message), 0, 0, std::move(d));
}
LoadError LoadError::tokenizerLoadFailed(std::string description) {
    std::string d = "PocketTTS tokenizer failed to load: " + description;
    return LoadError(Kind::tokenizerLoadFailed, std::move(description), 0, 0, std::move(d));
}

// Walks Unicode scalars and keeps only '_', letters and numbers, so dots, slashes, hyphens and
// spaces vanish: "../en-US voice" becomes "enUSvoice".
std::string sanitizeVoiceName(std::string_view name) {
    std::string out;
    for (char32_t c : platform::text::scalars(name))
        if (c == U'_' || platform::text::isLetter(c) || platform::text::isNumber(c)) out += platform::text::fromScalar(c);
    return out;
}

// Each file is checked for existence before it is read, so a missing file gives fileNotFound with
// a short label instead of a read error; the fixed order decides which problem is reported first.
PocketTtsConstantsBundle load(const fs::path& packFolder) {
    const fs::path c = packFolder / "constants_bin";

    const fs::path bosFile = c / "bos_emb.bin";
    if (!platform::fs::exists(bosFile)) throw LoadError::fileNotFound("bos_emb");
    std::vector<float> bos = readFloatFile(bosFile);
    // Exactly 32 floats, i.e. 128 to 131 bytes; a 132-byte file gives 33 and fails.
    if (bos.size() != 32) throw LoadError::invalidSize("bos_emb", 32, static_cast<int64_t>(bos.size()));

    const fs::path tableFile = c / "text_embed_table.bin";
    if (!platform::fs::exists(tableFile)) throw LoadError::fileNotFound("text_embed_table");
    std::vector<float> table = readFloatFile(tableFile);
    // The table must be whole 1024-float rows; 1024 is reported as expected because only the row
    // width is fixed, not the row count.
    if (table.empty() || table.size() % 1024 != 0)
        throw LoadError::invalidSize("text_embed_table", 1024, static_cast<int64_t>(table.size()));

    const fs::path tokenizerFile = c / "tokenizer.model";
    if (!platform::fs::exists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
    const std::string tokenizerBytes = platform::fs::readFile(tokenizerFile);
    // Held in an optional so it can be built inside the try and still be used after it.
    std::optional<SentencePieceTokenizer> tokenizer;
    try {
        tokenizer.emplace(std::string_view(tokenizerBytes));
    } catch (const std::exception& e) {
        // Any std::exception from tokenizer construction is rewrapped, so a bad model file
        // surfaces as LoadError.
        throw LoadError::tokenizerLoadFailed(describe(e));
    }

    // Read only after the required files passed; its own errors propagate.
    std::optional<std::vector<float>> bosBeforeVoice = loadBosBeforeVoiceIfPresent(c);
    pocketTtsConstantsLoaderLogger().info("Loaded PocketTTS constants from " + packFolder.filename().string());
    // The optional is engaged here, since emplace either succeeded or threw.
    return PocketTtsConstantsBundle{std::move(bos), std::move(table), std::move(*tokenizer), std::move(bosBeforeVoice)};
}

std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const fs::path& constantsFolder) {
    const fs::path file = constantsFolder / "bos_before_voice.bin";
    // Absence is not an error: the vector is optional.
    if (!platform::fs::exists(file)) return std::nullopt;
    std::optional<std::string> bytes = platform::fs::tryReadFile(file);
    // A failed read is checked again: a file that vanished since the first check gives
    // fileNotFound, otherwise readFile is called so the real read error is thrown.
    if (!bytes) {
        if (!platform::fs::exists(file)) throw LoadError::fileNotFound("bos_before_voice");
        bytes = platform::fs::readFile(file);  // throws the reading error
    }
    std::vector<float> values = floatsOf(*bytes);
    // Exactly 1024 floats, so 4096 to 4099 bytes pass, as floatsOf drops up to 3 trailing bytes.
    if (values.size() != 1024) throw LoadError::invalidSize("bos_before_voice", 1024, static_cast<int64_t>(values.size()));
    return values;
}

// The sanitised name is used for the path and the log, so "a/b" looks up "ab.safetensors" inside
// constants_bin; a name with nothing left throws fileNotFound.
PocketTtsVoiceData loadVoice(const std::string& voiceName, const fs::path& packFolder) {
    const std::string cleaned = sanitizeVoiceName(voiceName);
    if (cleaned.empty()) throw LoadError::fileNotFound("invalid voice name: " + voiceName);
    const fs::path file = packFolder / "constants_bin" / (cleaned + ".safetensors");
    if (!platform::fs::exists(file)) throw LoadError::fileNotFound(cleaned + ".safetensors");
    // Built once on the heap and handed out through a shared pointer to const, so every holder of
    // the voice sees the same snapshot.
    auto snapshot = std::make_shared<PocketTtsVoiceCacheSnapshot>(loadVoiceSnapshot(file, cleaned));
    pocketTtsConstantsLoaderLogger().info("Loaded PocketTTS voice '" + cleaned + "' from safetensors (" + std::to_string(snapshot->layers.size()) +
                  " layers, seq=" + std::to_string(snapshot->cacheSeqLen) + ")");
    // Built-in voices set only the snapshot; audioPrompt stays empty and promptLength 0.
    PocketTtsVoiceData voice;
    voice.cacheSnapshot = std::move(snapshot);
    return voice;
}

// Turns safetensors::parse failures into LoadError: the size and span kinds become invalidSize
// carrying the parser's expected and actual values, every other kind becomes malformed; every
// message is prefixed with "<label>.safetensors: ".
std::map<std::string, SafetensorsEntry> parseSafetensors(std::string_view bytes, const std::string& fileLabel) {
    const std::string prefix = fileLabel + ".safetensors: ";
    safetensors::Header header;
    try {
        header = safetensors::parse(bytes);
    } catch (const safetensors::ParseError& e) {
        using Kind = safetensors::ParseError::Kind;
        switch (e.kind()) {
            case Kind::tooSmall:
            case Kind::lengthBeyondInt64:
            case Kind::headerTooLarge:
            case Kind::headerOverflow:
            case Kind::negativeSpan:
            case Kind::overflowsFile:
            case Kind::byteCountMismatch:
            case Kind::gapBeforeSpan:
                throw LoadError::invalidSize(prefix + e.detail(), e.expected(), e.actual());
            default:
                throw LoadError::malformed(prefix + e.detail());
        }
    }
    std::map<std::string, SafetensorsEntry> entries;
    for (auto& [name, entry] : header.entries) {
        SafetensorsEntry out;
        out.dtype = std::move(entry.dtype);
        out.shape = std::move(entry.shape);
        // Parser spans count from the data section; adding dataStart makes them absolute file
        // offsets, e.g. dataStart 1000 and begin 64 give 1064.
        out.byteOffset = header.dataStart + entry.begin;
        out.byteCount = entry.end - entry.begin;
        entries.emplace(name, std::move(out));
    }
    return entries;
}

// Finds the transformer.layers.<n>.self_attn/cache and /offset entries, requires both sets to name
// the same layers 0..n-1, checks one common F32 cache shape [2, 1, S, 16, 64] and an 8-byte
// one-element I64 offset per layer, then copies each layer's floats and offset in layer order.
PocketTtsVoiceCacheSnapshot voiceSnapshot(std::string_view bytes, const std::string& fileLabel) {
    const std::string prefix = fileLabel + ".safetensors: ";
    const auto entries = parseSafetensors(bytes, fileLabel);

    static constexpr std::string_view layerPrefix = "transformer.layers.";
    static constexpr std::string_view cacheSuffix = ".self_attn/cache";
    static constexpr std::string_view offsetSuffix = ".self_attn/offset";
    std::map<int, std::string> caches, offsets;  // layer -> entry name
    // Entries come in name order, so if two names give one index (e.g. "01" and "1") the later
    // name in string order wins.
    for (const auto& [name, _] : entries) {
        std::string_view rest(name);
        if (!rest.starts_with(layerPrefix)) continue;
        rest.remove_prefix(layerPrefix.size());
        const size_t dot = rest.find('.');
        // Names with no dot after the index, or with any other suffix, are not cache entries and
        // are skipped.
        if (dot == std::string_view::npos) continue;
        const std::string_view suffix = rest.substr(dot);
        const bool isCache = suffix == cacheSuffix;
        if (!isCache && suffix != offsetSuffix) continue;
        bool outOfRange = false;
        const std::optional<int> index = decimalInt(rest.substr(0, dot), outOfRange);
        // An all-digit index too large for int is an error, not a skip, so such an entry cannot
        // silently drop out of the layer set.
        if (outOfRange) throw LoadError::malformed(prefix + "layer index out of range in '" + name + "'");
        // Non-numeric indices such as "x" are ignored.
        if (!index) continue;
        (isCache ? caches : offsets)[*index] = name;
    }

    // Reported as invalidSize with expected 1, actual 0.
    if (caches.empty())
        throw LoadError::invalidSize(prefix + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    // Both maps are ordered by index, so walking them side by side compares the key sets; the size
    // check first keeps the walk from running past offsets.
    bool sameKeys = caches.size() == offsets.size();
    for (auto a = caches.begin(), b = offsets.begin(); sameKeys && a != caches.end(); ++a, ++b)
        sameKeys = a->first == b->first;
    if (!sameKeys)
        throw LoadError::malformed(prefix + "cache/offset layer indices differ (caches: " + indexListText(caches) +
                                   ", offsets: " + indexListText(offsets) + ")");
    // Indices must be exactly 0, 1, 2, ...: caches {0, 1, 3} fail at k=2 with expected 2, actual
    // 3, and any negative index fails at k=0.
    int k = 0;
    for (const auto& [index, _] : caches) {
        if (index != k) throw LoadError::invalidSize(prefix + "layer indices not contiguous (gap at " + std::to_string(k) + ")", k, index);
        ++k;
    }

    // The first layer's shape is the reference every layer must match; its dimension 2 becomes
    // cacheSeqLen.
    const std::vector<int64_t>& shape0 = entries.at(caches.begin()->second).shape;
    if (shape0.size() != 5 || shape0[0] != 2 || shape0[1] != 1 || shape0[3] != 16 || shape0[4] != 64)
        throw LoadError::malformed(prefix + "unexpected cache shape " + shapeText(shape0));

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = shape0[2];
    for (const auto& [i, cacheName] : caches) {
        const SafetensorsEntry& cache = entries.at(cacheName);
        const std::string layer = std::to_string(i);
        if (cache.shape != shape0)
            throw LoadError::malformed(prefix + "cache shape mismatch at layer " + layer + " (" + shapeText(cache.shape) +
                                       " vs " + shapeText(shape0) + ")");
        if (cache.dtype != "F32")
            throw LoadError::malformed(prefix + "layer " + layer + " cache dtype " + cache.dtype + " (want F32)");
        // offsets.at(i) cannot miss here, because the key sets were shown equal above.
        const SafetensorsEntry& offset = entries.at(offsets.at(i));
        if (offset.dtype != "I64" || offset.shape != std::vector<int64_t>{1})
            throw LoadError::malformed(prefix + "layer " + layer + " offset shape/dtype unexpected (" +
                                       shapeText(offset.shape) + ", " + offset.dtype + ")");
        // A one-element I64 tensor is 8 bytes; any other span would read past what the entry owns.
        if (offset.byteCount != 8)
            throw LoadError::malformed(prefix + "layer " + layer + " offset holds " + std::to_string(offset.byteCount) +
                                       " bytes (want 8)");
        PocketTtsVoiceCacheSnapshot::LayerCache layerCache;
        // The span is copied out of bytes, so the snapshot no longer depends on the file buffer
        // once this returns.
        layerCache.cache = floatsOf(bytes.substr(static_cast<size_t>(cache.byteOffset), static_cast<size_t>(cache.byteCount)));
        // The 8 raw bytes land in the int64 in host byte order; the byteCount check above keeps
        // the read within the entry.
        std::memcpy(&layerCache.offset, bytes.data() + offset.byteOffset, 8);
        snapshot.layers.push_back(std::move(layerCache));
    }
    return snapshot;
}

// The voice name serves as the file label in error messages, and the byte buffer lives only for
// this call.
PocketTtsVoiceCacheSnapshot loadVoiceSnapshot(const fs::path& file, const std::string& voiceName) {
    const std::string bytes = platform::fs::readFile(file);
    return voiceSnapshot(bytes, voiceName);
}

}  // namespace sonavex::PocketTtsConstantsLoader
