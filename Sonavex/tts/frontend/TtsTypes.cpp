/*
 * Implements the cache-root helpers and the compute-unit preset conversions. ensure() creates the
 * shared cache root on demand, and modelsRoot() builds on it, so both refer to one location. The
 * preset maps between its enum, a camel-case raw value, several command-line spellings and, for
 * the three uniform presets, a single platform compute-unit setting.
 */
#include "Sonavex/tts/frontend/TtsTypes.hpp"

#include <string>

#include "Platform/system/Files.hpp"
#include "Platform/system/Paths.hpp"
#include "Platform/text/Unicode.hpp"

namespace sonavex {

namespace fs = std::filesystem;

fs::path TtsCacheDirectory::ensure() {
    fs::path root = platform::paths::cacheHome() / "sonavex";
    // If the status cannot be read, ec receives the error and the status is unknown. exists()
    // treats an unknown status as absent, so directory creation is attempted.
    std::error_code ec;
    // symlink_status: a dangling link or any other entry counts as present, as a plain existence check on the path
    // itself would.
    if (!fs::exists(fs::symlink_status(root, ec))) platform::fs::createDirectories(root);
    return root;
}

fs::path TtsCacheDirectory::modelsRoot(const std::optional<fs::path>& directory) {
    // A caller's directory is returned unchanged; it is neither created nor checked.
    if (directory) return *directory;
    const fs::path root = ensure() / "Models";
    // Runs on each call, so the Models folder is requested even when the root already existed.
    platform::fs::createDirectories(root);
    return root;
}

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromRawValue(std::string_view raw) noexcept {
    // Tries the cases in allCases() order and returns the first whose raw value equals the
    // argument.
    for (TtsComputeUnitPreset p : allCases()) {
        if (p.rawValue() == raw) return p;
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromCliValue(std::string_view value) {
    struct Spelling {
        std::string_view text;
        Case preset;
    };
    static constexpr Spelling spellings[] = {
        {"default", default_},     {"all-ane", allAne},         {"ane", allAne},       {"neural-engine", allAne},
        {"cpu-and-gpu", cpuAndGpu}, {"cpuandgpu", cpuAndGpu},   {"gpu", cpuAndGpu},    {"cpu-only", cpuOnly},
        {"cpu", cpuOnly},           {"cpuonly", cpuOnly},       {"ane-tail-gpu", aneTailGpu},
        {"anetailgpu", aneTailGpu}, {"m5", aneTailGpu},
    };
    // Lower-casing first means "CPU-Only" and "cpu-only" both match. Every spelling in the table
    // is already lower case.
    const std::string lower = platform::text::lowercased(value);
    for (const auto& s : spellings) {
        // Several spellings lead to one preset: "ane", "all-ane" and "neural-engine" all give
        // allAne.
        if (s.text == lower) return TtsComputeUnitPreset(s.preset);
    }
    return std::nullopt;
}

std::string_view TtsComputeUnitPreset::rawValue() const noexcept {
    switch (value_) {
        case default_: return "default";
        case allAne: return "allAne";
        case cpuAndGpu: return "cpuAndGpu";
        case cpuOnly: return "cpuOnly";
        case aneTailGpu: return "aneTailGpu";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

std::string_view TtsComputeUnitPreset::cliValue() const noexcept {
    switch (value_) {
        case default_: return "default";
        case allAne: return "all-ane";
        case cpuAndGpu: return "cpu-and-gpu";
        case cpuOnly: return "cpu-only";
        case aneTailGpu: return "ane-tail-gpu";
    }
    return "";
}

std::optional<platform::MLComputeUnits> TtsComputeUnitPreset::uniformUnits() const noexcept {
    switch (value_) {
        // Each uniform preset maps to one platform setting; allAne pairs the neural engine with
        // the CPU.
        case allAne: return platform::MLComputeUnits::cpuAndNeuralEngine;
        case cpuAndGpu: return platform::MLComputeUnits::cpuAndGPU;
        case cpuOnly: return platform::MLComputeUnits::cpuOnly;
        // These two presets leave placement to the engine, stage by stage, so they have no single
        // setting.
        case default_:
        case aneTailGpu: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace sonavex
