#include "Sonavex/hub/MLModelConfigurationUtils.hpp"

#include "Platform/system/Paths.hpp"

namespace sonavex::MLModelConfigurationUtils {

std::filesystem::path defaultModelsDirectory(std::optional<Repo> repo) {
    std::filesystem::path dir = platform::paths::dataHome() / "Sonavex" / "Models";
    if (repo) dir /= repo->folderName();
    return dir;
}

}  // namespace sonavex::MLModelConfigurationUtils
