/*
 * Builds the id-to-piece map from a model folder's vocab.json, which may be a JSON array of
 * strings or a JSON object of strings keyed by decimal ids. parseDecimalKey turns the object keys
 * into ids and drops any key that is not a plain signed decimal in the int64 range.
 */
#include "Sonavex/asr/offline/OfflineVocabulary.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

#include <nlohmann/json.hpp>

#include "Platform/system/Files.hpp"
#include "Sonavex/asr/ASRError.hpp"

namespace sonavex::offline {

std::optional<int64_t> parseDecimalKey(std::string_view key) {
    bool negative = false;
    // At most one sign is removed, so "+-5" reaches the digit check with "-5" and is rejected
    // there.
    if (!key.empty() && (key.front() == '+' || key.front() == '-')) {
        negative = key.front() == '-';
        key.remove_prefix(1);
    }
    if (key.empty()) return std::nullopt;
    // from_chars on an unsigned type would stop at the first non-digit and report success on the
    // prefix, so every character is checked first; this also rejects spaces, "0x" forms and a lone
    // sign.
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), magnitude);
    // Values above UINT64_MAX fail here with result_out_of_range.
    if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
    if (negative) {
        if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // The magnitude 9223372036854775808 cannot be negated as a positive int64, so
        // "-9223372036854775808" maps straight to INT64_MIN; one more, and the key is rejected.
        return magnitude == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    }
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& folder) {
    const std::string bytes = platform::fs::readFile(folder / "vocab.json");
    // The object form is read in file order so that a later key naming the same id wins.
    const auto document = nlohmann::ordered_json::parse(bytes, nullptr, false);
    std::map<int64_t, std::string> vocabulary;
    // An empty array passes all_of and gives an empty map; one non-string element sends the whole
    // document to the throw.
    if (document.is_array() && std::all_of(document.begin(), document.end(), [](const auto& v) { return v.is_string(); })) {
        int64_t id = 0;
        for (const auto& piece : document) vocabulary[id++] = piece.template get<std::string>();
        return vocabulary;
    }
    if (document.is_object() &&
        std::all_of(document.begin(), document.end(), [](const auto& v) { return v.is_string(); })) {
        for (const auto& [key, piece] : document.items()) {
            if (const auto id = parseDecimalKey(key)) vocabulary[*id] = piece.template get<std::string>();
        }
        return vocabulary;
    }
    throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
}

}  // namespace sonavex::offline
