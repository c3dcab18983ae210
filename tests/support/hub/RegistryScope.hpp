#pragma once
// Points the model registry somewhere for one scope and puts back what it held: the base URL override (its absence
// included), the repository and the revision overrides. A test that set the base URL and left it behind sent every
// later test of its program to a hub that no longer listens.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Sonavex/hub/ModelRegistry.hpp"

namespace sonavex::testing {

class RegistryScope {
public:
    RegistryScope() = default;
    explicit RegistryScope(std::string baseURL) { point(std::move(baseURL)); }
    ~RegistryScope() {
        ModelRegistry::restoreBaseURLOverrideForTesting(baseURL_);
        ModelRegistry::setRepoOverrides(repos_);
        ModelRegistry::setRevisionOverrides(revisions_);
    }
    RegistryScope(const RegistryScope&) = delete;
    RegistryScope& operator=(const RegistryScope&) = delete;

    void point(std::string baseURL) { ModelRegistry::setBaseURL(std::move(baseURL)); }

private:
    std::optional<std::string> baseURL_ = ModelRegistry::baseURLOverrideForTesting();
    std::map<std::string, std::string> repos_ = ModelRegistry::repoOverrides();
    std::map<std::string, std::string> revisions_ = ModelRegistry::revisionOverrides();
};

}  // namespace sonavex::testing
