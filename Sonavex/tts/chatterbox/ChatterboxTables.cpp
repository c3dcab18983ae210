/*
 * Reads safetensors files and turns named tensors into float or int32 vectors and row-by-column
 * tables for the Chatterbox engines. A SafetensorsFile holds the whole file's bytes and parses the
 * header once, at construction. For each tensor it keeps the dtype, the shape and a byte span
 * relative to the data start; floatValues, int32Values and table copy those bytes out on request.
 * The loaders open one file each and pull fixed tensor names in order, so the first missing or
 * malformed tensor throws malformedAsset and ends the load. validate then checks the dimensions
 * the multilingual engine needs.
 */
#include "Sonavex/tts/chatterbox/ChatterboxTables.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "Platform/dsp/Half.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxSafetensors.hpp"
#include "Sonavex/tts/frontend/Safetensors.hpp"

namespace sonavex {

// F32, F16 and I32 values are memcpy'd straight into host types, which matches the stored byte
// order only on a little-endian target; on any other target the build fails.
static_assert(std::endian::native == std::endian::little, "tensor bytes are copied as stored (little-endian)");

// The whole file is read into data_ before parse runs, so every entry offset later points into
// this one owned buffer.
SafetensorsFile::SafetensorsFile(const std::filesystem::path& url)
    : data_(platform::fs::readFile(url)), fileName_(url.filename().string()) {
    parse();
}

SafetensorsFile::SafetensorsFile(std::string bytes, std::string fileName)
    : data_(std::move(bytes)), fileName_(std::move(fileName)) {
    parse();
}

// Each header parse failure becomes one malformedAsset message prefixed with the file name.
// tooSmall gives "truncated header", the four length and JSON kinds give "bad JSON header", and
// per-tensor faults name the tensor. Any other kind falls back to the parser's own detail text.
void SafetensorsFile::parse() {
    safetensors::Header header;
    try {
        header = safetensors::parse(data_);
    } catch (const safetensors::ParseError& e) {
        using Kind = safetensors::ParseError::Kind;
        switch (e.kind()) {
            case Kind::tooSmall:
                throw ChatterboxError::malformedAsset(fileName_ + ": truncated header");
            case Kind::lengthBeyondInt64:
            case Kind::headerOverflow:
            case Kind::jsonParseFailed:
            case Kind::notAnObject:
                throw ChatterboxError::malformedAsset(fileName_ + ": bad JSON header");
            case Kind::malformedEntry:
            case Kind::badShape:
            case Kind::badOffsets:
            case Kind::negativeSpan:
            case Kind::overflowsFile:
                throw ChatterboxError::malformedAsset(fileName_ + ": entry " + e.tensor());
            default:
                throw ChatterboxError::malformedAsset(fileName_ + ": " + e.detail());
        }
    }
    // Entry begin and end are offsets from dataStart_, not from the file start; bytesOf adds both.
    dataStart_ = header.dataStart;
    for (auto& [name, entry] : header.entries)
        entries_.emplace(name, Entry{std::move(entry.dtype), std::move(entry.shape), entry.begin, entry.end});
}

// An unknown name throws rather than returning an empty entry, so each loader stops at the first
// absent tensor.
const SafetensorsFile::Entry& SafetensorsFile::entry(const std::string& name) const {
    const auto it = entries_.find(name);
    if (it == entries_.end()) throw ChatterboxError::malformedAsset("missing tensor '" + name + "'");
    return it->second;
}

const unsigned char* SafetensorsFile::bytesOf(const Entry& e) const {
    return reinterpret_cast<const unsigned char*>(data_.data()) + dataStart_ + e.begin;
}

// count is the byte span, and width is 4 for F32 and 2 for every other dtype. A 10-byte F16 tensor
// gives 5 floats, while a 10-byte F32 tensor is rejected as not 4-aligned. The dtype itself is
// checked only after the alignment test.
std::vector<float> SafetensorsFile::floatValues(const std::string& name) const {
    const Entry& e = entry(name);
    const int64_t count = e.end - e.begin;
    const int64_t width = e.dtype == "F32" ? 4 : 2;
    if (count % width != 0)
        throw ChatterboxError::malformedAsset("tensor '" + name + "': " + std::to_string(count) + " bytes not " +
                                              std::to_string(width) + "-aligned");
    std::vector<float> values(static_cast<size_t>(count / width));
    if (e.dtype == "F32") {
        // The count > 0 guard skips memcpy for an empty tensor, where values.data() may be null.
        if (count > 0) std::memcpy(values.data(), bytesOf(e), static_cast<size_t>(count));
    } else if (e.dtype == "F16") {
        // The tensor bytes need not be 2-byte aligned in memory: convert block by block through an aligned buffer.
        constexpr size_t block = 8192;
        // The buffer holds 8192 halves (16 KiB) on the stack. Each pass copies n * 2 bytes
        // starting at byte done * 2, so 20000 values take blocks of 8192, 8192 and 3616.
        uint16_t halves[block];
        const unsigned char* source = bytesOf(e);
        for (size_t done = 0; done < values.size(); done += block) {
            const size_t n = std::min(block, values.size() - done);
            std::memcpy(halves, source + done * 2, n * 2);
            platform::dsp::convertHalfToFloat(halves, values.data() + done, n);
        }
    } else {
        throw ChatterboxError::malformedAsset("tensor '" + name + "': unsupported dtype " + e.dtype);
    }
    return values;
}

// Only the I32 dtype is accepted; the byte count must be a multiple of 4, and the bytes are copied
// as stored.
std::vector<std::int32_t> SafetensorsFile::int32Values(const std::string& name) const {
    const Entry& e = entry(name);
    if (e.dtype != "I32")
        throw ChatterboxError::malformedAsset("tensor '" + name + "': expected I32, got " + e.dtype);
    const int64_t count = e.end - e.begin;
    if (count % 4 != 0)
        throw ChatterboxError::malformedAsset("tensor '" + name + "': " + std::to_string(count) +
                                              " bytes not 4-aligned");
    std::vector<std::int32_t> values(static_cast<size_t>(count / 4));
    if (count > 0) std::memcpy(values.data(), bytesOf(e), static_cast<size_t>(count));
    return values;
}

// Folds a tensor of any rank into rows x cols. Leading size-1 dimensions are skipped, the last
// dimension becomes cols, and every dimension in between is multiplied into rows. [1, 2454, 1024]
// gives 2454 x 1024, [1, 3, 5, 80] gives 15 x 80, and an empty or all-ones shape gives 1 x 1. Both
// products are checked for int64 overflow, and the result must equal the number of floats actually
// stored.
ChatterboxTables::Table SafetensorsFile::table(const std::string& name) const {
    const Entry& e = entry(name);
    size_t first = 0;
    while (first < e.shape.size() && e.shape[first] == 1) ++first;
    const auto overflow = [&] { return ChatterboxError::malformedAsset("tensor '" + name + "': shape overflow"); };
    int64_t rows = 1;
    int64_t cols = 1;
    if (first < e.shape.size()) {
        cols = e.shape.back();
        for (size_t d = first; d + 1 < e.shape.size(); ++d)
            if (__builtin_mul_overflow(rows, e.shape[d], &rows)) throw overflow();
    }
    int64_t total = 0;
    if (__builtin_mul_overflow(rows, cols, &total)) throw overflow();
    ChatterboxTables::Table t;
    t.values = floatValues(name);
    if (static_cast<int64_t>(t.values.size()) != total)
        throw ChatterboxError::malformedAsset("tensor '" + name + "' shape/data mismatch");
    t.rows = rows;
    t.cols = cols;
    return t;
}

ChatterboxTables ChatterboxTables::load(const std::filesystem::path& tablesURL) {
    const SafetensorsFile file(tablesURL);
    ChatterboxTables tables;
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    tables.textPos = file.table("text_pos_emb");
    tables.speechPos = file.table("speech_pos_emb");
    return tables;
}

ChatterboxTables::Nano ChatterboxTables::Nano::load(const std::filesystem::path& tablesURL) {
    const SafetensorsFile file(tablesURL);
    Nano tables;
    tables.textEmb = file.table("text_emb");
    tables.speechEmb = file.table("speech_emb");
    return tables;
}

// "embedding" goes through table so that its shape is checked, and only its flat values are kept;
// "prompt_token" must be stored as I32.
ChatterboxTables::Voice ChatterboxTables::loadVoice(const std::filesystem::path& voiceURL) {
    const SafetensorsFile file(voiceURL);
    Voice voice;
    voice.condEmb = file.table("t3_cond_emb");
    voice.promptFeat = file.table("prompt_feat");
    voice.promptTokens = file.int32Values("prompt_token");
    voice.embedding = file.table("embedding").values;
    return voice;
}

// Every embedding table must be 1024 columns wide and have at least the listed row count. The
// voice needs 1024-wide conditioning rows, 80-column mel frames, at most 1000 frames and a
// 192-value speaker embedding. It also needs exactly two frames per prompt token, so 150 tokens
// need 300 rows. The tables are checked first, so their error is the one reported when both are
// wrong.
void ChatterboxTables::validate(const ChatterboxTables& tables, const Voice& voice) {
    const bool tablesFit = tables.textEmb.cols == 1024 && tables.speechEmb.cols == 1024 &&
                           tables.textPos.cols == 1024 && tables.speechPos.cols == 1024 &&
                           tables.textEmb.rows >= 2454 && tables.speechEmb.rows >= 8194 &&
                           tables.textPos.rows >= 256 && tables.speechPos.rows >= 1024;
    if (!tablesFit) throw ChatterboxError::malformedAsset("tables dimensions mismatch");
    const bool voiceFits = voice.condEmb.cols == 1024 && voice.promptFeat.cols == 80 &&
                           voice.promptFeat.rows <= 1000 &&
                           voice.promptFeat.rows == 2 * static_cast<int64_t>(voice.promptTokens.size()) &&
                           voice.embedding.size() == 192;
    if (!voiceFits) throw ChatterboxError::malformedAsset("voice dimensions mismatch");
}

}  // namespace sonavex
