#pragma once
// The common starting points of every engine: the folder where downloaded model repositories live.
#include <filesystem>
#include <optional>

#include "Sonavex/hub/Repo.hpp"

namespace sonavex::MLModelConfigurationUtils {

// The models directory, "<Application Support>/Sonavex/Models" (Application Support is the XDG data folder, read at
// call time), or the repository's folder inside it (`folderName()` may name a nested folder). Only composes the
// path; neither creates nor checks it.
std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo = std::nullopt);

}  // namespace sonavex::MLModelConfigurationUtils
