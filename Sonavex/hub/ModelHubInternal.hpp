#pragma once
// The hub's unlocked inner operations, for callers inside the hub that hold the folder lock already.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "Sonavex/hub/ModelHub.hpp"

namespace sonavex::ModelHub::detail {

void downloadRepository(Repo repo, const std::filesystem::path& directory, const std::optional<std::string>& variant,
                        const std::set<std::string>& additionalModelNames, const DownloadConfig& config,
                        const DownloadProgressHandler& progressHandler,
                        const std::optional<SessionConfiguration>& configuration);

}  // namespace sonavex::ModelHub::detail
