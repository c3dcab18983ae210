/*
 * Builds model configurations and the models folder path. defaultConfiguration starts from
 * onComputeUnits and adds one flag, so both share the same compute-unit setting.
 * defaultModelsDirectory appends the repository's folder name to the data-home models folder when
 * a repository is given.
 */
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"

#include "Platform/system/Paths.hpp"

namespace sonavex::MLModelConfigurationUtils {

platform::MLModelConfiguration defaultConfiguration(platform::MLComputeUnits computeUnits) {
    platform::MLModelConfiguration configuration = onComputeUnits(computeUnits);
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

platform::MLModelConfiguration onComputeUnits(platform::MLComputeUnits computeUnits) {
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    return configuration;
}

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo) {
    std::filesystem::path dir = platform::paths::dataHome() / "Sonavex" / "Models";
    if (repo) dir /= repo->folderName();
    return dir;
}

}  // namespace sonavex::MLModelConfigurationUtils
