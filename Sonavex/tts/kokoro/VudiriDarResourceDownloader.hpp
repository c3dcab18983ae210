#pragma once
// Puts on disk what a Kokoro engine reads from there and says where it is: the variant's model repository (after the
// cache repair), voice packs, the Mandarin and Japanese pronunciation assets, the English G2P models and the English
// lexicon. Stateless; every write is atomic or a move over the destination, so no partial file is left under a final
// name. Operations block and stop with the caller's cancellation token.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/tts/kokoro/core/VudiriDarVariant.hpp"

namespace sonavex::VudiriDarResourceDownloader {

inline constexpr std::string_view modelsSubdirectory = "Models";

// `directory` when given, else the synthesis cache root (created when needed) + "Models".
std::filesystem::path modelsDirectory(const std::optional<std::filesystem::path>& directory);
// The models folder + the variant repository's folder name. Downloads nothing.
std::filesystem::path repositoryDirectory(VudiriDarVariant variant,
                                          const std::optional<std::filesystem::path>& directory);

// Runs the cache repair, then fetches the whole repository when any file of the variant's model set is missing.
std::filesystem::path ensureModels(VudiriDarVariant variant, const std::optional<std::filesystem::path>& directory,
                                   const DownloadProgressHandler& progressHandler = {});
// The voice's binary pack, fetched when absent (English voices fall back to the JSON form, converted once). A body
// other than 522240 bytes never reaches disk. Throws VudiriDarError::downloadFailed for a name with nothing left
// after sanitising, voiceNotFound when no fetch succeeds, and write errors.
std::filesystem::path ensureVoicePack(const std::string& voice, const std::filesystem::path& repoDirectory,
                                      VudiriDarVariant variant);
std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                        const DownloadProgressHandler& progressHandler = {});
// None when the segmentation tables cannot be had.
std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);
// None when the polyphone side files cannot be had or the compiled model did not come with the repository.
std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);
// Cached assets are validated; a rejected one is deleted and fetched again.
std::filesystem::path ensureJapaneseG2P(const std::filesystem::path& repoDirectory);
// The English G2P models in the models folder's "kokoro" folder.
void ensureG2PAssets(const std::optional<std::filesystem::path>& directory,
                     const DownloadProgressHandler& progressHandler = {});
// The folder holding "us_lexicon_cache.json", or none when it cannot be had.
std::optional<std::filesystem::path> ensureEnglishLexicon(const std::optional<std::filesystem::path>& directory);

// The voice name with everything but letters, numbers and "_" dropped (so "../x" gives "x").
std::string sanitizedVoiceName(std::string_view voice);

}  // namespace sonavex::VudiriDarResourceDownloader
