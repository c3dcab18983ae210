// The base URL override cannot be removed once written, so these cases run in a process of their own.
#include <gtest/gtest.h>

#include "Platform/system/Env.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"

namespace MR = sonavex::ModelRegistry;
using platform::env::ScopedEnv;

TEST(RegistryOverride, AWrittenBaseUrlOutlivesEveryEnvironmentChange) {
    ScopedEnv a("REGISTRY_URL", std::string("http://env.test"));
    EXPECT_EQ(MR::baseURL(), "http://env.test");
    MR::setBaseURL("http://127.0.0.1:9");
    EXPECT_EQ(MR::baseURL(), "http://127.0.0.1:9");
    {
        ScopedEnv changed("REGISTRY_URL", std::string("http://changed.test"));
        ScopedEnv other("MODEL_REGISTRY_URL", std::string("http://other.test"));
        EXPECT_EQ(MR::baseURL(), "http://127.0.0.1:9");
        EXPECT_EQ(MR::apiModels("Tarnwell/r", "tree/main"), "http://127.0.0.1:9/api/models/Tarnwell/r/tree/main");
    }
    MR::setBaseURL("http://127.0.0.1:10");
    EXPECT_EQ(MR::baseURL(), "http://127.0.0.1:10");
}
