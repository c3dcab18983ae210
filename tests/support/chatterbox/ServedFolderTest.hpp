#pragma once
// The surroundings of a whole-engine test over a synthetic model folder: a temporary root holding the model cache
// ($XDG_CACHE_HOME) and the hub's copy of the folder, and a loopback hub that the model registry points at, online,
// for the test alone.
// A test's own SetUp registers its kernels and script, then calls this one.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"

namespace sonavex::testsupport {

class ServedFolderTest : public ::testing::Test {
protected:
    // `name` is the folder's name in the cache and on the hub; `write` writes a complete folder.
    ServedFolderTest(std::string name, Repo repo, std::function<void(const std::filesystem::path&)> write)
        : root(platform::fs::makeTemporaryDirectory(name + "-engine")),
          name_(std::move(name)),
          repo_(repo),
          write_(std::move(write)) {}

    void SetUp() override {
        cache_.emplace("XDG_CACHE_HOME", (root / "cache").string());
        registry_.emplace(hub.baseURL());
        ModelHub::setOfflineMode(false);
    }
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        registry_.reset();
        cache_.reset();
        std::filesystem::remove_all(root);
    }

    std::filesystem::path models() const { return root / "cache" / "sonavex" / "Models"; }
    std::filesystem::path folder() const { return models() / name_; }
    std::filesystem::path file(std::string_view relative) const { return folder() / std::string(relative); }
    std::string remote() const { return repo_.remotePath(); }
    // The hub serves a complete folder; returns the hub's copy.
    std::filesystem::path publish() {
        const std::filesystem::path source = root / "hub" / name_;
        write_(source);
        hub.addTree(remote(), source);
        return source;
    }

    std::filesystem::path root;
    testing::LoopbackHub hub;

private:
    std::string name_;
    Repo repo_;
    std::function<void(const std::filesystem::path&)> write_;
    std::optional<platform::env::ScopedEnv> cache_;
    std::optional<testing::RegistryScope> registry_;
};

}  // namespace sonavex::testsupport
