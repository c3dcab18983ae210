#include <gtest/gtest.h>

#include "Platform/system/Env.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/support/ExpectError.hpp"

namespace MR = sonavex::ModelRegistry;
using platform::env::ScopedEnv;
using Map = std::map<std::string, std::string>;
using sonavex::testing::caughtError;

namespace {

// Every test starts from no overrides and a registry named only by the environment it sets.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        MR::setRepoOverrides({});
        MR::setRevisionOverrides({});
    }
    void TearDown() override { SetUp(); }
    ScopedEnv registry_{"REGISTRY_URL", std::nullopt};
    ScopedEnv modelRegistry_{"MODEL_REGISTRY_URL", std::nullopt};
};

}  // namespace

TEST_F(Registry, BaseUrlFollowsTheEnvironmentAtEveryRead) {
    using Opt = std::optional<std::string>;
    struct Case { Opt registry; Opt modelRegistry; std::string expected; };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::string(MR::publicHubBaseURL)},
        {"http://a.test", "http://b.test", "http://a.test"},
        {std::nullopt, "http://b.test", "http://b.test"},
        {"", "http://b.test", ""},  // set but empty still wins
        {"http://a.test/", std::nullopt, "http://a.test/"},
    };
    for (const auto& c : cases) {
        ScopedEnv a("REGISTRY_URL", c.registry);
        ScopedEnv b("MODEL_REGISTRY_URL", c.modelRegistry);
        EXPECT_EQ(MR::baseURL(), c.expected);
    }
    EXPECT_EQ(MR::publicHubBaseURL.substr(0, 8), "https://");
    EXPECT_NE(MR::publicHubBaseURL.back(), '/');
}

TEST_F(Registry, RepoPathOverridesTakeTheLongestCoveringKey) {
    EXPECT_EQ(MR::mapRepoPath("Tarnwell/x-coreml"), "Tarnwell/x-coreml");
    MR::setRepoOverrides(Map{{"Tarnwell/kokoro", "Mirror/k"}, {"Tarnwell/kokoro/ANE", "Mirror/ane-only"}});
    struct Case { const char* path; const char* expected; };
    const Case cases[] = {
        {"Tarnwell/kokoro/ANE/voice.bin", "Mirror/ane-only/voice.bin"},
        {"Tarnwell/kokoro/ANE", "Mirror/ane-only"},
        {"Tarnwell/kokoro/ANE-zh/x", "Mirror/k/ANE-zh/x"},
        {"Tarnwell/kokoro", "Mirror/k"},
        {"Tarnwell/kokoro-82m", "Tarnwell/kokoro-82m"},  // another name sharing the beginning
        {"Tarnwell/other", "Tarnwell/other"},
    };
    for (const auto& c : cases) EXPECT_EQ(MR::mapRepoPath(c.path), c.expected) << c.path;
    EXPECT_EQ(MR::repoOverrides().size(), 2u);
    MR::setRepoOverrides(Map{{"Tarnwell/kokoro", "Mirror/k"}});
    EXPECT_EQ(MR::repoOverrides().size(), 1u) << "a write replaces the whole map";
}

TEST_F(Registry, RevisionOverridesApplyToARepositoryAndItsVariantPaths) {
    const sonavex::Repo ami = sonavex::Repo::lseendAmi;
    EXPECT_EQ(MR::mapRevision(ami.remotePath(), ami.revision()), "main");
    MR::setRevisionOverrides(Map{{ami.remotePath(), "abc123"}, {ami.remotePath() + "/optimized", "def456"}});
    EXPECT_EQ(MR::mapRevision(ami.remotePath(), "main"), "abc123");
    EXPECT_EQ(MR::mapRevision(ami.remotePath() + "/x", "main"), "abc123");
    EXPECT_EQ(MR::mapRevision(ami.remotePath() + "/optimized/ami", "main"), "def456");
    EXPECT_EQ(MR::mapRevision(ami.remotePath() + "2", "main"), "main");
    EXPECT_EQ(MR::mapRevision("Tarnwell/elsewhere", "pinned"), "pinned");
}

TEST_F(Registry, UrlBuildersJoinTheBaseAndMappedPaths) {
    ScopedEnv base("REGISTRY_URL", std::string("http://127.0.0.1:8080"));
    MR::setRepoOverrides(Map{{"Tarnwell/a-coreml", "Mirror/a"}});
    EXPECT_EQ(MR::resolveModel("Tarnwell/a-coreml", "sub/Model.mlmodelc/model.json", "main"),
              "http://127.0.0.1:8080/Mirror/a/resolve/main/sub/Model.mlmodelc/model.json");
    EXPECT_EQ(MR::apiModels("Tarnwell/a-coreml", "tree/main/sub"),
              "http://127.0.0.1:8080/api/models/Mirror/a/tree/main/sub");
    // Dataset paths are not mapped.
    EXPECT_EQ(MR::apiDatasets("Tarnwell/a-coreml", "tree/main"),
              "http://127.0.0.1:8080/api/datasets/Tarnwell/a-coreml/tree/main");
    EXPECT_EQ(MR::resolveDataset("Tarnwell/d", "x/y.json"),
              "http://127.0.0.1:8080/datasets/Tarnwell/d/resolve/main/x/y.json");
    EXPECT_EQ(MR::resolveDatasetBase("Tarnwell/d"), "http://127.0.0.1:8080/datasets/Tarnwell/d/resolve/main");
    // The revision is used as given: mapping is the caller's step.
    MR::setRevisionOverrides(Map{{"Tarnwell/b", "other"}});
    EXPECT_EQ(MR::resolveModel("Tarnwell/b", "f", "main"), "http://127.0.0.1:8080/Tarnwell/b/resolve/main/f");

    ScopedEnv slash("REGISTRY_URL", std::string("http://127.0.0.1:8080/"));
    EXPECT_EQ(MR::resolveModel("Tarnwell/b", "f", "main"), "http://127.0.0.1:8080//Tarnwell/b/resolve/main/f");
    EXPECT_EQ(MR::apiModels("Tarnwell/b", "tree/main"), "http://127.0.0.1:8080//api/models/Tarnwell/b/tree/main");
}

TEST_F(Registry, TextThatIsNoUrlIsRefusedWithTheTextInTheMessage) {
    ScopedEnv base("REGISTRY_URL", std::string("http://127.0.0.1:8080"));
    const std::string bad = "http://127.0.0.1:8080/Tarnwell/b/resolve/main/a file.bin";
    if (auto e = caughtError<MR::Error>([&] { MR::resolveModel("Tarnwell/b", "a file.bin", "main"); })) {
        EXPECT_EQ(e->kind(), MR::Error::Kind::invalidURL);
        EXPECT_EQ(e->text(), bad);
        EXPECT_EQ(e->description(), "Invalid URL construction: " + bad);
        EXPECT_STREQ(e->what(), e->description().c_str());
    }
    EXPECT_THROW(MR::apiModels("Tarnwell/b", "tree/main\n"), MR::Error);
    EXPECT_THROW(MR::resolveDataset("Tarnwell/d", "x y"), MR::Error);
    EXPECT_THROW(MR::apiDatasets("Tarnwell/d d", "tree"), MR::Error);
    {
        ScopedEnv broken("REGISTRY_URL", std::string("not a url"));
        EXPECT_THROW(MR::resolveModel("Tarnwell/b", "f", "main"), MR::Error);
    }
    // The base string of dataset files is never checked.
    EXPECT_NO_THROW(MR::resolveDatasetBase("a dataset with spaces"));
    EXPECT_EQ(MR::resolveDatasetBase("a b"), "http://127.0.0.1:8080/datasets/a b/resolve/main");
}

TEST(RegistryProxies, LowerCaseVariablesWithHostAndExplicitPort) {
    using Opt = std::optional<std::string>;
    using platform::net::ProxyEndpoint;
    using platform::net::ProxySettings;
    struct Case { Opt https; Opt http; std::optional<ProxySettings> expected; };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"http://proxy.corp:3128", std::nullopt, ProxySettings{std::nullopt, ProxyEndpoint{"proxy.corp", 3128}}},
        {std::nullopt, "http://10.0.0.2:8080", ProxySettings{ProxyEndpoint{"10.0.0.2", 8080}, std::nullopt}},
        {"http://s.corp:443", "http://p.corp:80",
         ProxySettings{ProxyEndpoint{"p.corp", 80}, ProxyEndpoint{"s.corp", 443}}},
        // No explicit port: that proxy is skipped, the other one still read.
        {"http://proxy.corp", "http://p.corp:8080", ProxySettings{ProxyEndpoint{"p.corp", 8080}, std::nullopt}},
        {"http://proxy.corp", std::nullopt, std::nullopt},
        // Credentials are not carried into the settings.
        {"http://user:secret@proxy.corp:3128", std::nullopt,
         ProxySettings{std::nullopt, ProxyEndpoint{"proxy.corp", 3128}}},
        {"not a url", "", std::nullopt},
        {"http://:3128", std::nullopt, std::nullopt},
        {"http://proxy.corp:99999", std::nullopt, std::nullopt},
    };
    ScopedEnv upperHttps("HTTPS_PROXY", std::string("http://upper.corp:1"));
    ScopedEnv upperHttp("HTTP_PROXY", std::string("http://upper.corp:2"));
    for (const auto& c : cases) {
        ScopedEnv https("https_proxy", c.https);
        ScopedEnv http("http_proxy", c.http);
        EXPECT_EQ(MR::configureProxySettings(), c.expected)
            << "https_proxy=" << c.https.value_or("<unset>") << " http_proxy=" << c.http.value_or("<unset>");
    }
}

TEST(RegistryProxies, LoggedValuesNeverCarryCredentials) {
    struct Case { const char* value; const char* logged; };
    const Case cases[] = {
        {"http://user:secret@proxy.corp", "http://***@proxy.corp"},
        {"http://user:secret@proxy.corp/path@x", "http://***@proxy.corp/path@x"},
        {"user:p%40ss@proxy.corp:80", "***@proxy.corp:80"},
        {"http://proxy.corp:3128", "http://proxy.corp:3128"},
        {"garbage", "garbage"},
    };
    for (const auto& c : cases) EXPECT_EQ(MR::redactCredentials(c.value), c.logged) << c.value;
}
