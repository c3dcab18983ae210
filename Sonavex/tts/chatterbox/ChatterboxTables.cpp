#include "Sonavex/tts/chatterbox/ChatterboxTables.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "Platform/dsp/Half.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxError.hpp"
#include "Sonavex/tts/chatterbox/ChatterboxSafetensors.hpp"

namespace sonavex {

static_assert(std::endian::native == std::endian::little, "tensor bytes are copied as stored (little-endian)");

namespace json = platform::json;

SafetensorsFile::SafetensorsFile(const std::filesystem::path& url)
    : data_(platform::fs::readFile(url)), fileName_(url.filename().string()) {
    parse();
}

SafetensorsFile::SafetensorsFile(std::string bytes, std::string fileName)
    : data_(std::move(bytes)), fileName_(std::move(fileName)) {
    parse();
}

void SafetensorsFile::parse() {
    const int64_t size = static_cast<int64_t>(data_.size());
    if (size < 8) throw ChatterboxError::malformedAsset(fileName_ + ": truncated header");
    uint64_t raw = 0;
    std::memcpy(&raw, data_.data(), sizeof raw);
    const int64_t headerLength = static_cast<int64_t>(raw);
    if (headerLength < 0 || headerLength > size - 8)
        throw ChatterboxError::malformedAsset(fileName_ + ": bad JSON header");
    const json::Json header = json::parse(std::string_view(data_).substr(8, static_cast<size_t>(headerLength)));
    if (!header.is_object()) throw ChatterboxError::malformedAsset(fileName_ + ": bad JSON header");
    dataStart_ = 8 + headerLength;
    const int64_t dataLength = size - dataStart_;

    for (const auto& [key, value] : header.items()) {
        if (key == "__metadata__") continue;
        const auto bad = [&] { return ChatterboxError::malformedAsset(fileName_ + ": entry " + key); };
        if (!value.is_object()) throw bad();
        Entry e;
        const auto dtype = json::getString(value, "dtype");
        if (!dtype) throw bad();
        e.dtype = *dtype;
        const json::Json* shape = json::member(value, "shape");
        if (shape == nullptr || !shape->is_array()) throw bad();
        for (const auto& d : *shape) {
            const auto dim = json::asInt(d);
            if (!dim || *dim < 0) throw bad();
            e.shape.push_back(*dim);
        }
        const json::Json* offsets = json::member(value, "data_offsets");
        if (offsets == nullptr || !offsets->is_array() || offsets->size() != 2) throw bad();
        const auto begin = json::asInt((*offsets)[0]);
        const auto end = json::asInt((*offsets)[1]);
        if (!begin || !end || *begin < 0 || *end < *begin || *end > dataLength) throw bad();
        e.begin = *begin;
        e.end = *end;
        entries_.emplace(key, std::move(e));
    }
}

const SafetensorsFile::Entry& SafetensorsFile::entry(const std::string& name) const {
    const auto it = entries_.find(name);
    if (it == entries_.end()) throw ChatterboxError::malformedAsset("missing tensor '" + name + "'");
    return it->second;
}

const unsigned char* SafetensorsFile::bytesOf(const Entry& e) const {
    return reinterpret_cast<const unsigned char*>(data_.data()) + dataStart_ + e.begin;
}

std::vector<float> SafetensorsFile::floatValues(const std::string& name) const {
    const Entry& e = entry(name);
    const int64_t count = e.end - e.begin;
    const int64_t width = e.dtype == "F32" ? 4 : 2;
    if (count % width != 0)
        throw ChatterboxError::malformedAsset("tensor '" + name + "': " + std::to_string(count) + " bytes not " +
                                              std::to_string(width) + "-aligned");
    std::vector<float> values(static_cast<size_t>(count / width));
    if (e.dtype == "F32") {
        if (count > 0) std::memcpy(values.data(), bytesOf(e), static_cast<size_t>(count));
    } else if (e.dtype == "F16") {
        // The tensor bytes need not be 2-byte aligned in memory: convert block by block through an aligned buffer.
        constexpr size_t block = 8192;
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

ChatterboxTables::Voice ChatterboxTables::loadVoice(const std::filesystem::path& voiceURL) {
    const SafetensorsFile file(voiceURL);
    Voice voice;
    voice.condEmb = file.table("t3_cond_emb");
    voice.promptFeat = file.table("prompt_feat");
    voice.promptTokens = file.int32Values("prompt_token");
    voice.embedding = file.table("embedding").values;
    return voice;
}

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
