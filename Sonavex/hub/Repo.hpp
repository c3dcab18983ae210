#pragma once
// The catalogue of model repositories the toolkit fetches from the model hub and keeps in its local model cache.
// Repository paths and cache folder names are spelled here and nowhere else.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Sonavex/foundation/CaseHash.hpp"

namespace sonavex {

class Repo {
public:
    // Declaration order is the catalogue order (`allCases`).
    enum Case : std::uint8_t {
        ombrel,
        vad,
        parakeetV3,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        senseVoiceSmall,
        campPlus,
        fsmnVad,
        paraformerLargeZh,
        parakeetJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming2240,
        nemotronStreaming1120,
        nemotronStreaming560,
        parakeetUnified,
        nemotronMultilingual,
        diarizer,
        kokoro,
        vudiriDar,
        vudiriDarZh,
        vudiriDarJa,
        sortformer,
        lseendAmi,
        lseendCallHome,
        lseendDihard2,
        lseendDihard3,
        pocketTts,
        multilingualG2p,
        parakeetTdtCtc110m,
        cohereTranscribeCoreml,
        canary1bV2,
        styletts2,
        supertonic3,
        neuTts,
        luxtts,
        warbleMicro,
        warbleNano,
        chatterbox,
        chatterboxNano,
    };
    static constexpr std::size_t caseCount = 42;

    // The hub organisation that publishes every repository of the catalogue.
    static constexpr std::string_view owner = "Tarnwell";

    constexpr Repo(Case value) noexcept : value_(value) {}
    // Comparisons and `switch` go through the case.
    constexpr operator Case() const noexcept { return value_; }

    // The case whose raw value equals `rawValue` exactly (case-sensitive), or nothing.
    static std::optional<Repo> fromRawValue(std::string_view rawValue);
    static const std::array<Repo, caseCount>& allCases();

    // "Tarnwell/" + `name()`.
    const std::string& rawValue() const;
    // The repository name, followed by "/" and the variant suffix where the case has one.
    const std::string& name() const;
    // "Tarnwell/" + the repository name, without any suffix: the path that listing and download use.
    const std::string& remotePath() const;
    // The folder inside the repository that holds this case's files, or nothing.
    const std::optional<std::string>& subPath() const;
    // The local cache folder, relative to the models directory; may hold one "/" (a nested folder).
    const std::string& folderName() const;
    // "main", or the pinned commit. Pass it as the default of `ModelRegistry::mapRevision`, never unmapped.
    const std::string& revision() const;

private:
    Case value_;
};

}  // namespace sonavex

template <>
struct std::hash<sonavex::Repo> : sonavex::CaseHash<sonavex::Repo> {};
