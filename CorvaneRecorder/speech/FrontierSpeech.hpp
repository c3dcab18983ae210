#pragma once
// The Canary v2 engine of the Frontier transcription mode: loads the 4-bit Canary set from its folder (downloading it
// when allowed and the disk has room), reads the language tokens of Canary's vocabulary, and transcribes a window in
// exactly one named language (source and target both that language, so Canary never translates).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sonavex/asr/canary/CanaryModels.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"

namespace corvane {

class FrontierSpeech {
public:
    /// Free bytes on the file system holding a folder; none when the file system does not report it. Throws when
    /// the file system cannot be queried.
    using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

    /// Bytes a download needs free on the volume of the models folder.
    static constexpr std::uint64_t requiredFreeBytes = 5368709120ULL;  // 5 GiB

    /// A ready engine for the models folder `root` (the set lies in root/"canary-1b-v2"). `download` allows fetching
    /// the set; the download reports to `progressHandler`. Throws CorvaneError::unavailable when the set is absent
    /// and may not be fetched, or the volume lacks room; file-system, download and model errors pass through.
    static std::shared_ptr<FrontierSpeech> load(const std::filesystem::path& root, bool download,
                                                const FreeSpaceQuery& freeSpace = fileSystemFreeSpace,
                                                const sonavex::DownloadProgressHandler& progressHandler = {});

    /// Loads the set from its folder and builds the language-token table. With CORVANE_CANARY_COMPUTE set to
    /// "neural-engine" the toolkit's own placement is used; otherwise the preprocessor runs on the CPU and the
    /// encoder, decoder and projection on the CPU and GPU.
    explicit FrontierSpeech(const std::filesystem::path& directory);
    /// An engine over a set loaded elsewhere.
    explicit FrontierSpeech(sonavex::CanaryModels models);

    /// Canary's text for 16 kHz mono samples in the language `language`; none, without running Canary, when the
    /// vocabulary has no token for that language. A new recognizer runs each call, so no state links windows.
    std::optional<std::string> transcribe(std::span<const float> samples, std::string_view language) const;

    /// The decoder prompt for a language: the toolkit's transcription prompt with the language's token id as source
    /// and target (elements 4 and 5); none when the language has no token.
    std::optional<std::vector<std::int32_t>> prompt(std::string_view language) const;

    /// Creates `folder` (with its parents) and makes sure its volume reports at least 5 GiB free; throws
    /// CorvaneError::unavailable otherwise.
    static void verifyDownloadStorage(const std::filesystem::path& folder,
                                      const FreeSpaceQuery& freeSpace = fileSystemFreeSpace);

    /// statvfs: blocks available to this process × fragment size.
    static std::optional<std::uint64_t> fileSystemFreeSpace(const std::filesystem::path& folder);

    /// The query the speech processor uses unless given one: `fileSystemFreeSpace`, replaceable process-wide by a
    /// program that serves tiny synthetic sets and must not depend on the test machine's disk.
    static FreeSpaceQuery defaultFreeSpace();
    static void replaceDefaultFreeSpace(FreeSpaceQuery query);

    /// Two-letter code → piece id of every vocabulary piece "<|xx|>" whose code is two letters. A code listed more
    /// than once keeps its lowest id.
    static std::map<std::string, std::int32_t> languageTokenTable(const std::map<std::int64_t, std::string>& vocabulary);

    const sonavex::CanaryModels& models() const { return models_; }
    const std::map<std::string, std::int32_t>& languageTokens() const { return languageTokens_; }

private:
    sonavex::CanaryModels models_;
    std::map<std::string, std::int32_t> languageTokens_;
};

}  // namespace corvane
