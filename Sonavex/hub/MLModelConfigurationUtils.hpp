#pragma once
// The common starting points of every engine: the model configuration it opens its models with, and the folder where
// downloaded model repositories live.
#include <filesystem>
#include <optional>

#include "Platform/ml/Model.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex::MLModelConfigurationUtils {

// A new configuration with the given compute units and low-precision accumulation on the GPU allowed; every other
// setting at the runtime's default.
platform::MLModelConfiguration defaultConfiguration(platform::MLComputeUnits computeUnits);
// A new configuration with the given compute units and every other setting at the runtime's default.
platform::MLModelConfiguration onComputeUnits(platform::MLComputeUnits computeUnits);

// The models directory, "<Application Support>/Sonavex/Models" (Application Support is the XDG data folder, read at
// call time), or the repository's folder inside it (`folderName()` may name a nested folder). Only composes the
// path; neither creates nor checks it.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

}  // namespace sonavex::MLModelConfigurationUtils
