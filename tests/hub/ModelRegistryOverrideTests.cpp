// A written base URL override outlives every change of the environment. The cases share the area's test program with
// the suites that point the registry at a loopback hub, so a scope puts the override (its absence included) back on
// every way out.
#include <gtest/gtest.h>

#include "Platform/system/Env.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "tests/support/hub/RegistryScope.hpp"

namespace MR = sonavex::ModelRegistry;
using platform::env::ScopedEnv;
using sonavex::testing::RegistryScope;

TEST(RegistryOverride, AWrittenBaseUrlOutlivesEveryEnvironmentChange) {
    RegistryScope registry;
    ScopedEnv a("REGISTRY_URL", std::string("http://env.test"));
    EXPECT_EQ(MR::baseURL(), "http://env.test");
    registry.point("http://127.0.0.1:9");
    EXPECT_EQ(MR::baseURL(), "http://127.0.0.1:9");
    {
        ScopedEnv changed("REGISTRY_URL", std::string("http://changed.test"));
        ScopedEnv other("MODEL_REGISTRY_URL", std::string("http://other.test"));
        EXPECT_EQ(MR::baseURL(), "http://127.0.0.1:9");
        EXPECT_EQ(MR::apiModels("Tarnwell/r", "tree/main"), "http://127.0.0.1:9/api/models/Tarnwell/r/tree/main");
    }
    registry.point("http://127.0.0.1:10");
    EXPECT_EQ(MR::baseURL(), "http://127.0.0.1:10");
}
