#pragma once
// "vocab.json" of the Paraformer and SenseVoice sets: an array of strings (position = id) or an object of strings
// keyed by decimal ids.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sonavex::offline {

// A decimal integer with an optional leading "+" or "-", digits only, in the 64-bit range; nothing otherwise.
std::optional<int64_t> parseDecimalKey(std::string_view key);

// Reads folder/"vocab.json". Read failures pass on; a document that is neither form throws
// ASRError::processingFailed "Failed to parse vocab.json (expected array or dict)". Object keys that are no integer
// are skipped; of two keys naming one id the later in the file wins.
std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& folder);

}  // namespace sonavex::offline
