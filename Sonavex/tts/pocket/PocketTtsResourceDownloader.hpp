#pragma once
// Puts on disk what a PocketTTS engine reads and says where it is: a language pack's models and constants for one
// precision and placement, voices, the Mimi encoders for voice cloning, and the side files older caches lack.
// Stateless; every operation blocks and is cancelled by the calling thread's cancellation token.
//
// Layout: <directory or the synthesis cache>/Models/<pocketTts folder>/v2.1/<language>/ ... with "constants_bin".
#include <filesystem>
#include <optional>
#include <string>

#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/hub/ModelNames.hpp"
#include "Sonavex/hub/names/PocketTtsModelOptions.hpp"
#include "Sonavex/tts/pocket/PocketTtsConstants.hpp"
#include "Sonavex/tts/pocket/PocketTtsConstantsLoader.hpp"

namespace sonavex::PocketTtsResourceDownloader {

// <directory or the synthesis cache root>/Models.
std::filesystem::path modelsDirectory(const std::optional<std::filesystem::path>& directory);
// The models directory + the repository's folder.
std::filesystem::path repositoryDirectory(const std::optional<std::filesystem::path>& directory);

// Makes the pack complete (downloading its folder when a required entry is missing, backfilling side files when
// not) and returns the language pack folder.
std::filesystem::path ensureModels(PocketTtsLanguage language, const std::optional<std::filesystem::path>& directory,
                                   PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                   const DownloadProgressHandler& progressHandler = {});
// A built-in voice, fetched into the constants folder when missing. Only bytes that load as a voice are written.
PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language,
                               const std::filesystem::path& languageRoot);
// The shared Mimi encoder bundle.
std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);
// The pack's own Mimi encoder bundle, or nothing (logged) when it cannot be had; only cancellation is thrown.
std::optional<std::filesystem::path> ensurePackMimiEncoder(PocketTtsLanguage language,
                                                           const std::optional<std::filesystem::path>& directory);

// True for a listed pack file that is not fetched: macOS litter and sample audio, uncompiled packages, bundles outside
// the required set, anything below a folder named "constants".
bool shouldSkipAsset(const std::string& path, const ModelNames::NameSet& required);
// Removes the flow-LM step bundle of the other precision, when present. Never throws.
void removeUnusedFlowlmVariant(const std::filesystem::path& languageRoot, PocketTtsPrecision keeping) noexcept;

}  // namespace sonavex::PocketTtsResourceDownloader
