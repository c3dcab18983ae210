/*
 * Loads the offline diarizer's networks through the model hub and reads the PLDA psi vector from a
 * JSON file in the same models directory. `load` makes one hub call for segmentation, embedding
 * and PLDA rho with the caller's compute units, then a second call for the filter bank pinned to
 * the CPU, then reads psi, and times the whole sequence. A file missing from a hub result becomes
 * `modelNotLoaded` under its short name. `loadPLDAPsi` takes the first of several fixed candidate
 * paths that exists and decodes base64 little-endian 32-bit floats into doubles, refusing any
 * non-finite value.
 */
#include "Sonavex/diarization/clustering/offline/OfflineDiarizerModels.hpp"

#include <chrono>
#include <cmath>
#include <cstring>

#include "Platform/system/Clock.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/text/Base64.hpp"
#include "Platform/text/Json.hpp"
#include "Platform/text/NumberFormat.hpp"
#include "Sonavex/diarization/clustering/offline/OfflineDiarizerTypes.hpp"
#include "Sonavex/foundation/AppLogger.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/names/DiarizationNames.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex {

namespace {

// A function-local static is built once, on first use, and C++ makes that first construction
// thread-safe; later calls share the one logger.
const AppLogger& modelsLogger() {
    static const AppLogger logger("OfflineDiarizerModels");
    return logger;
}

// Gives the label the readiness log prints for the main compute units; the fallback after the
// switch covers a value outside the listed enumerators.
std::string computeUnitName(platform::MLComputeUnits units) {
    switch (units) {
        case platform::MLComputeUnits::cpuOnly: return ".cpuOnly";
        case platform::MLComputeUnits::cpuAndGPU: return ".cpuAndGPU";
        case platform::MLComputeUnits::all: return ".all";
        case platform::MLComputeUnits::cpuAndNeuralEngine: return ".cpuAndNeuralEngine";
    }
    return ".unknown";
}

}  // namespace

std::filesystem::path OfflineDiarizerModels::defaultModelsDirectory() {
    return MLModelConfigurationUtils::defaultModelsDirectory();
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<std::filesystem::path>& from,
                                                  const std::optional<platform::MLModelConfiguration>& configuration,
                                                  const DownloadProgressHandler& progressHandler) {
    namespace names = ModelNames::OfflineDiarizer;
    const auto directory = from ? *from : defaultModelsDirectory();
    modelsLogger().info("Loading offline diarization models from " + directory.string());
    const auto start = std::chrono::steady_clock::now();
    // Only `computeUnits` is read from the configuration; without a configuration, all units are
    // allowed.
    const auto units = configuration ? configuration->computeUnits : platform::MLComputeUnits::all;
    const std::string variant = "offline";

    const std::vector<std::string> mainNames = {std::string(names::segmentationFile), std::string(names::embeddingFile),
                                                std::string(names::pldaRhoFile)};
    auto main = ModelHub::loadModels(Repo::diarizer, mainNames, directory, units, variant, DownloadConfig::defaults(),
                                     progressHandler);
    // Looks a file up in a hub result by file name; an absent entry or a null model throws
    // `modelNotLoaded` with the short name, not the file name.
    auto take = [](ModelHub::LoadedModels& models, std::string_view file, std::string_view shortName) {
        auto it = models.find(std::string(file));
        if (it == models.end() || !it->second) throw OfflineDiarizationError::modelNotLoaded(std::string(shortName));
        return it->second;
    };
    OfflineDiarizerModels result;
    result.segmentationModel = take(main, names::segmentationFile, names::segmentation);
    result.embeddingModel = take(main, names::embeddingFile, names::embedding);
    result.pldaRhoModel = take(main, names::pldaRhoFile, names::pldaRho);

    // A separate hub call is needed so that the filter bank is always loaded CPU-only, whatever
    // units the caller asked for.
    auto fbank = ModelHub::loadModels(Repo::diarizer, {std::string(names::fbankFile)}, directory,
                                      platform::MLComputeUnits::cpuOnly, variant, DownloadConfig::defaults(),
                                      progressHandler);
    result.fbankModel = take(fbank, names::fbankFile, names::fbank);
    // Psi is read after both hub calls, so a missing or bad parameters file throws only after all
    // four networks have loaded.
    result.pldaPsi = loadPLDAPsi(directory);
    // The measured time spans both hub calls and the psi read, downloads included.
    result.compilationDuration = platform::secondsSince(start);
    modelsLogger().info("Offline diarization models ready (compile: " +
                        platform::text::formatFixed(result.compilationDuration, 2) +
                        "s, computeUnits: segmentation/embedding/plda=" + computeUnitName(units) + ", fbank=.cpuOnly)");
    return result;
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const std::filesystem::path& modelsDirectory) {
    namespace names = ModelNames::OfflineDiarizer;
    const Repo repo(Repo::diarizer);
    const std::string file(names::pldaParameters);
    // The order is the search order: the models root itself is tried first, then the three
    // repository folders, and the first path that exists wins even if a later one also holds the
    // file.
    const std::vector<std::filesystem::path> candidates = {
        modelsDirectory / file,
        modelsDirectory / "speaker-diarization" / file,
        modelsDirectory / repo.name() / file,
        modelsDirectory / "speaker-diarization-offline" / file,
    };
    const std::filesystem::path* found = nullptr;
    for (const auto& candidate : candidates) {
        if (platform::fs::exists(candidate)) {
            found = &candidate;
            break;
        }
    }
    if (!found) {
        throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + modelsDirectory.string());
    }
    const auto json = platform::json::parse(platform::fs::readFile(*found));
    const auto failed = [] { return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters"); };
    if (!json.is_object()) throw failed();
    const auto* tensors = platform::json::member(json, "tensors");
    if (!tensors || !tensors->is_object()) throw failed();
    const auto* psi = platform::json::member(*tensors, "psi");
    if (!psi || !psi->is_object()) throw failed();
    const auto encoded = platform::json::getString(*psi, "data_base64");
    if (!encoded) throw failed();
    // Lenient reading is requested; a string that still cannot be decoded gives no bytes and is
    // refused as undecodable.
    const auto bytes = platform::text::decodeBase64(*encoded, platform::text::Base64Reading::lenient);
    if (!bytes) throw failed();
    if (bytes->size() < 4) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    // Integer division drops a trailing partial value: 10 bytes give 2 values, and the last 2
    // bytes are ignored.
    std::vector<double> values(bytes->size() / 4);
    for (size_t i = 0; i < values.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes->data() + 4 * i);
        // The float is assembled little-endian whatever the host byte order, and `memcpy` then
        // reinterprets those bits as a float without breaking aliasing rules.
        const uint32_t raw = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                             (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
        float value;
        std::memcpy(&value, &raw, sizeof value);
        // One NaN or infinity here turns every VBx responsibility uniform and every ELBO NaN, silently dropping the
        // warm start: such a file is refused.
        if (!std::isfinite(value)) {
            throw OfflineDiarizationError::processingFailed("PLDA psi value " + std::to_string(i) + " is not finite");
        }
        values[i] = value;
    }
    return values;
}

}  // namespace sonavex
