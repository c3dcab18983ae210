#pragma once
// Small types every synthesis engine and front end shares: the cache root, the compute-unit presets, the engine
// list and the recommended voice.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/CaseHash.hpp"

namespace sonavex {

// The synthesis cache root: `$XDG_CACHE_HOME/sonavex` (`~/.cache/sonavex` by default). Engines and G2P models append
// "Models" and a repository folder name to it.
namespace TtsCacheDirectory {
// Creates the folder (with missing parents) when nothing exists at the path and returns it. An existing entry, even
// one that is not a folder, is returned as it is. File-system failures are thrown unchanged.
std::filesystem::path ensure();
// The folder the engines keep their model repositories in: `directory` when given (used as it is), else ensure() +
// "/Models", created with missing parents.
std::filesystem::path modelsRoot(const std::optional<std::filesystem::path>& directory = std::nullopt);
}  // namespace TtsCacheDirectory

// On which compute units the synthesis models run.
class TtsComputeUnitPreset {
public:
    enum Case : std::uint8_t {
        default_,  // raw value "default" (a keyword in C++): each engine places its stages itself
        allAne,
        cpuAndGpu,
        cpuOnly,
        aneTailGpu,
    };

    constexpr TtsComputeUnitPreset(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static constexpr std::array<TtsComputeUnitPreset, 5> allCases() noexcept {
        return {default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu};
    }
    // Exact and case-sensitive against the raw values ("allAne", not "all-ane").
    static std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view raw) noexcept;
    // Lower-cases the argument, then matches the canonical and the further accepted command-line spellings.
    static std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view value);

    std::string_view rawValue() const noexcept;
    // The canonical command-line spelling ("all-ane", "cpu-only", ...).
    std::string_view cliValue() const noexcept;
    // The one compute-unit setting for every stage; absent for `default_` and `aneTailGpu`, which the engine places
    // stage by stage.
    std::optional<platform::MLComputeUnits> uniformUnits() const noexcept;

private:
    Case value_;
};

// The synthesis engines, for callers that need to name one.
enum class TtsBackend { pocketTts, vudiriDar, styletts2, supertonic3, luxtts, neuTts, warble, chatterbox, chatterboxNano };

namespace TtsConstants {
inline constexpr std::string_view recommendedVoice = "af_heart";
}  // namespace TtsConstants

}  // namespace sonavex

template <>
struct std::hash<sonavex::TtsComputeUnitPreset> : sonavex::CaseHash<sonavex::TtsComputeUnitPreset> {};
