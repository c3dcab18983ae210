#pragma once
// The file side shared by the small model sets that keep their bundles in one repository folder under the models
// root (Paraformer, SenseVoice, CAM++, FSMN): where the folder is, how one model is found (a compiled bundle, else a
// package compiled on the spot), whether the set is present, and the download that skips the network when it is.
// Each engine keeps its own names, messages and compute units; this only moves files and opens bundles.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/ml/Model.hpp"
#include "Sonavex/foundation/DownloadProgress.hpp"
#include "Sonavex/hub/Repo.hpp"

namespace sonavex::ModelSetFiles {

// The toolkit's models root, "<Application Support>/Sonavex/Models" (read at call time).
std::filesystem::path modelsRoot();
// The repository's own folder under the models root.
std::filesystem::path folder(Repo repo);

// folder/<baseName>.mlmodelc when it exists, else folder/<baseName>.mlpackage compiled by the runtime (the compiled
// bundle stays where the runtime puts it; the folder is left unchanged), loaded with `configuration`. Nothing when
// neither form exists, so that the caller can throw its own "not found" error. Compile and load errors pass on.
std::shared_ptr<platform::MLModel> loadCompiledOrPackage(const std::filesystem::path& folder,
                                                         std::string_view baseName,
                                                         const platform::MLModelConfiguration& configuration);

// True when something exists at folder/<name> for every name and no cut download still holds it.
bool allExist(const std::filesystem::path& folder, const std::set<std::string>& names);
// True when no required file is incomplete under the model cache's rule (ModelCache::incompleteFiles).
bool complete(const std::filesystem::path& folder, const std::set<std::string>& requiredFiles);

// Makes the repository's files present and returns its folder. With `force` the folder is removed first (once no
// load or download holds it; a failed removal is ignored) and the repository is downloaded. Without it, a folder
// for which `isPresent` holds is returned without any network access; otherwise the hub downloads the repository
// into the models root with the default settings, `variant` and the caller's progress handler. Hub errors pass on.
std::filesystem::path download(Repo repo, bool force, const std::optional<std::string>& variant,
                               const DownloadProgressHandler& progressHandler,
                               const std::function<bool(const std::filesystem::path&)>& isPresent);

}  // namespace sonavex::ModelSetFiles
