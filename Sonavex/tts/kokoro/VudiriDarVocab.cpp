/*
 * Loads and uses the phoneme vocabulary and a voice's style table. load builds a map keyed by NFC
 * form from vocab.json. encode splits a phoneme string into grapheme clusters, looks each one up
 * by its NFC form and puts the boundary ids at both ends. A voice pack comes from raw float bytes
 * or from JSON, and the constructor checks the element count for both. slice then picks one
 * 256-float row by phoneme count and splits it into its timbre and prosody halves.
 */
#include "Sonavex/tts/kokoro/VudiriDarVocab.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "Platform/system/Files.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/Unicode.hpp"
#include "Sonavex/tts/frontend/TtsErrors.hpp"
#include "Sonavex/tts/kokoro/core/VudiriDarConstants.hpp"

namespace sonavex {

namespace json = platform::json;
// The binary form is copied byte for byte into floats, so the build rejects targets whose native
// byte order would read those bytes as different values.
static_assert(std::endian::native == std::endian::little, "voice packs are little-endian float images");

VudiriDarVocab VudiriDarVocab::load(const std::filesystem::path& location) {
    if (!platform::fs::exists(location)) throw VudiriDarError::vocabMissing(location);
    const std::string bytes = platform::fs::readFile(location);
    const json::Json root = json::parse(bytes);
    if (!root.is_object()) throw VudiriDarError::vocabParseFailed(location, "expected top-level JSON object");
    Map map;
    map.reserve(root.size());
    for (auto it = root.begin(); it != root.end(); ++it) {
        // The raw key is counted but its NFC form is stored, so two keys that normalize alike
        // share one entry and the later one in iteration order wins.
        if (platform::text::characterCount(it.key()) != 1) continue;
        const std::optional<int64_t> id = json::asInt(it.value());
        // The range is checked before narrowing; an id of 3000000000 would not survive the int32
        // cast, so that member is dropped.
        if (!id || *id < std::numeric_limits<int32_t>::min() || *id > std::numeric_limits<int32_t>::max()) continue;
        map[platform::text::nfc(it.key())] = static_cast<int32_t>(*id);
    }
    return VudiriDarVocab(std::move(map));
}

std::vector<int32_t> VudiriDarVocab::encode(std::string_view phonemes) const {
    const std::vector<std::string> characters = platform::text::graphemes(phonemes);
    // The limit counts grapheme clusters before any lookup, so 511 characters throw even when some
    // would be dropped as unknown. An accepted string yields at most 512 ids, which is
    // maxInputTokens.
    if (characters.size() > static_cast<size_t>(VudiriDarConstants::maxPhonemeLength))
        throw VudiriDarError::phonemeSequenceTooLong(static_cast<int64_t>(characters.size()));
    std::vector<int32_t> ids;
    ids.reserve(characters.size() + 2);
    ids.push_back(VudiriDarConstants::bosTokenId);
    for (const std::string& c : characters) {
        // Unknown characters are left out without an error: "ab?" with "?" absent from the map
        // encodes to 0, id(a), id(b), 0.
        auto found = map_.find(platform::text::nfc(c));
        if (found != map_.end()) ids.push_back(found->second);
    }
    ids.push_back(VudiriDarConstants::eosTokenId);
    return ids;
}

bool VudiriDarVocab::contains(std::string_view character) const {
    return map_.count(platform::text::nfc(character)) > 0;
}

VudiriDarVoicePack::VudiriDarVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    // 510 rows times 256 columns; a table of any other length is rejected whether it came from
    // bytes or from JSON.
    if (static_cast<int64_t>(storage_.size()) != elementCount)
        throw VudiriDarError::invalidVoicePack("expected 130560 fp32 elements, got " +
                                               std::to_string(storage_.size()));
}

VudiriDarVoicePack VudiriDarVoicePack::load(const std::filesystem::path& location) {
    if (!platform::fs::exists(location)) throw VudiriDarError::voicePackMissing(location);
    const std::string bytes = platform::fs::readFile(location);
    // Only the divisibility is checked here. A divisible but wrong size, such as 4000 bytes,
    // becomes 1000 floats and fails the constructor's count check.
    if (bytes.size() % 4 != 0)
        throw VudiriDarError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                               " is not a multiple of sizeof(Float)=4");
    std::vector<float> values(bytes.size() / 4);
    // The guard keeps memcpy away from the data pointer of an empty buffer, which may be null.
    if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
    return VudiriDarVoicePack(std::move(values));
}

VudiriDarVoicePack VudiriDarVoicePack::loadFromJSON(std::string_view bytes) {
    const json::Json root = json::parse(bytes);
    if (!root.is_object()) throw VudiriDarError::invalidVoicePack("JSON voice pack is not an object");
    std::vector<float> values;
    values.reserve(static_cast<size_t>(elementCount));
    // Members "1" to "510" are read in numeric order, so row k lands at storage index (k-1)*256;
    // any other members are ignored.
    for (int k = 1; k <= VudiriDarConstants::voicePackRows; ++k) {
        const json::Json* row = json::member(root, std::to_string(k));
        const bool valid = row && row->is_array() && row->size() == static_cast<size_t>(VudiriDarConstants::voicePackCols) &&
                           std::all_of(row->begin(), row->end(), [](const json::Json& v) { return v.is_number(); });
        if (!valid)
            throw VudiriDarError::invalidVoicePack("JSON voice pack row " + std::to_string(k) +
                                                   " missing or not 256 numbers");
        // Each number is read as a double and narrowed to float.
        for (const json::Json& v : *row) values.push_back(static_cast<float>(v.get<double>()));
    }
    return VudiriDarVoicePack(std::move(values));
}

std::string VudiriDarVoicePack::binaryData() const {
    std::string bytes(storage_.size() * 4, '\0');
    if (!storage_.empty()) std::memcpy(bytes.data(), storage_.data(), bytes.size());
    return bytes;
}

VudiriDarVoicePack::Style VudiriDarVoicePack::slice(int64_t phonemeCount) const {
    const int64_t lastRow = VudiriDarConstants::voicePackRows - 1;
    // For 10 phonemes the row is 9, starting at element 2304. A count of 0 or 1 gives row 0, and a
    // count of 600 is clamped to row 509.
    const int64_t row = phonemeCount <= 1 ? 0 : std::min<int64_t>(phonemeCount - 1, lastRow);
    const auto start = storage_.begin() + row * VudiriDarConstants::voicePackCols;
    Style style;
    // Timbre is the first 128 values of the row and prosody the last 128, the reverse of the Style
    // struct's field order.
    style.styleTimbre.assign(start, start + 128);
    style.styleS.assign(start + 128, start + 256);
    return style;
}

}  // namespace sonavex
