// The Ombrel scorer: byte encoding and its errors, output checks and the softmax, the model signature, scoring on a
// model that scores the bytes, local bundles and packages (links resolved into a private folder that never outlives
// the load), and loading through the hub.
#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/asr/offline/Ombrel.hpp"
#include "Sonavex/hub/ModelRegistry.hpp"
#include "Sonavex/hub/Repo.hpp"
#include "tests/support/ExpectError.hpp"
#include "tests/support/hub/LoopbackHub.hpp"
#include "tests/support/hub/RegistryScope.hpp"
#include "tests/support/hub/OfflineModeScope.hpp"
#include "tests/support/offline/OmbrelFixtures.hpp"

namespace sonavex {
namespace {

namespace fs = std::filesystem;
using testing::caughtError;
using testsupport::SyntheticOmbrelModel;

// The whole program runs with a temporary folder of its own, so that the package tests can see every folder that
// preparation leaves behind.
class PrivateTemporaryFolder : public ::testing::Environment {
public:
    // The folder is named after the process id, and since std::filesystem::temp_directory_path
    // reads TMPDIR on POSIX, later temporary folders in this process land inside it.
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("ombrel-tests-" + std::to_string(::getpid()));
        fs::create_directories(root_);
        ::setenv("TMPDIR", root_.c_str(), 1);
    }
    void TearDown() override {
        // Removal errors are ignored so that teardown never throws.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

private:
    fs::path root_;
};
// Registering from a static initializer runs the environment before any test; gtest takes
// ownership of the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateTemporaryFolder);

// Folders in the temporary folder other than the runtime's compiled bundles and the tests' own work folders.
std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(std::getenv("TMPDIR"))) {
        const std::string name = entry.path().filename().string();
        // Only the length and two dash positions are checked, which matches the 36-character
        // layout of a textual UUID.
        if (name.size() == 36 && name[8] == '-' && name[13] == '-') out.push_back(name);
    }
    return out;
}

// The names are distinct, so option counts can be varied freely.
std::vector<std::string> options(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("option " + std::to_string(i));
    return out;
}

TEST(OmbrelInput, EncodingAndItsErrors) {
    struct Case {
        std::string context;
        std::vector<std::string> options;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"q", options(1), "OMBREL requires 2\u201332 options; received 1."},
        {"q", options(33), "OMBREL requires 2\u201332 options; received 33."},
        {"q", {"yes", ""}, "OMBREL option 1 is empty."},
        {"", options(1), "OMBREL requires a nonempty context."},  // reported before the count
    };
    for (const auto& c : cases) {
        const auto error = caughtError<OmbrelError>([&] { OmbrelInput(c.context, c.options); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->description(), c.description);
    }
    // With two empty options only the first, index 1, is reported.
    EXPECT_EQ(*caughtError<OmbrelError>([] { OmbrelInput("q", {"a", "", ""}); }), OmbrelError::emptyOption(1));

    const OmbrelInput spaces("   ", {"a", "b"});
    // Every byte is stored plus one, so a space, 32, becomes 33, and a context of only spaces is
    // accepted.
    EXPECT_EQ(spaces.contextIds[0], ' ' + 1);

    const std::string longContext(300, 'c');
    // The context keeps 224 bytes, indices 0…223; options get 96 slots each, so the 97-byte option
    // is the only one cut, and the third option starts at 2 × 96 = 192.
    const OmbrelInput input(longContext, {std::string(96, 'x'), std::string(97, 'y'), std::string("a\0b", 3)});
    EXPECT_TRUE(input.contextWasTruncated);
    EXPECT_EQ(input.contextIds[223], 'c' + 1);
    EXPECT_EQ(input.truncatedOptionIndices, (std::vector<int64_t>{1}));
    EXPECT_EQ(input.optionIds[1 * 96 + 95], 'y' + 1);
    // A zero byte is 1, so padding stays distinguishable.
    EXPECT_EQ((std::vector<int32_t>(input.optionIds.begin() + 192, input.optionIds.begin() + 196)),
              (std::vector<int32_t>{'a' + 1, 1, 'b' + 1, 0}));
    // The mask has one set entry per real option and none for padding slots.
    EXPECT_EQ(std::count(input.optionMask.begin(), input.optionMask.end(), 1), 3);
    // A multi-byte character straddling the limit is cut inside.
    const OmbrelInput cut(std::string(223, 'a') + "\xC3\xA9", {"a", "b"});
    EXPECT_TRUE(cut.contextWasTruncated);
    EXPECT_EQ(cut.contextIds[223], 0xC3 + 1);
}

TEST(OmbrelOutput, ChecksAndSoftmax) {
    std::vector<float> logits(32, 0.0f), raw(32, 0.0f);
    logits[0] = 2.0f;
    logits[1] = 2.0f;
    logits[2] = 1.0f;
    raw[0] = 0.4f;
    raw[1] = 0.4f;
    raw[2] = 0.2f;
    // Softmax covers the first three logits: e⁰, e⁰, e⁻¹ sum to 2.3679, so 1/2.3679 = 0.4223 and
    // 0.3679/2.3679 = 0.1554; the zeros in padding slots are ignored.
    const OmbrelOutput output(logits, raw, 3);
    ASSERT_EQ(output.probabilities.size(), 3u);
    EXPECT_NEAR(output.probabilities[0], 0.4223, 1e-4);
    EXPECT_NEAR(output.probabilities[1], 0.4223, 1e-4);
    EXPECT_NEAR(output.probabilities[2], 0.1554, 1e-4);
    // Of two equal probabilities the lower index is selected.
    EXPECT_EQ(output.selectedIndex, 0);
    // Raw probabilities are cut to the option count.
    EXPECT_EQ(output.rawProbabilities, (std::vector<float>{0.4f, 0.4f, 0.2f}));

    // The difference to the largest logit is taken in double: in single precision -1e-6 - 20 rounds, which moves the
    // small probabilities by several units in the last place.
    auto spread = logits;
    spread[0] = 20.0f;
    spread[1] = -1e-6f;
    spread[2] = -3.3e-6f;
    const OmbrelOutput spreadOutput(spread, raw, 3);
    double sum = 0;
    for (int i = 0; i < 3; ++i) sum += std::exp(double(spread[i]) - double(spread[0]));
    for (int i = 0; i < 3; ++i) {
        // Exact equality is required, so the double-precision path must be kept.
        EXPECT_EQ(spreadOutput.probabilities[i], static_cast<float>(std::exp(double(spread[i]) - 20.0) / sum)) << i;
    }

    struct Case {
        std::vector<float> logits, raw;
        int64_t count;
        std::string detail;
    };
    auto nan = logits;
    nan[31] = std::nanf("");
    auto negative = raw;
    negative[1] = -0.1f;
    auto padded = raw;
    padded[5] = 0.01f;
    // One option is refused as a size error; NaN is caught even in padding slot 31, so all 32
    // logits are checked; and slot 5 lies beyond the three options, so any mass there is refused.
    const std::vector<Case> cases = {
        {logits, raw, 1, "Unexpected output size"},
        {logits, std::vector<float>(31, 0.0f), 3, "Unexpected output size"},
        {nan, raw, 3, "Model outputs contain a nonfinite value"},
        {logits, negative, 3, "Probabilities must be between zero and one"},
        {logits, padded, 3, "Padded options received probability mass"},
    };
    for (const auto& c : cases) {
        const auto error = caughtError<OmbrelError>([&] { OmbrelOutput(c.logits, c.raw, c.count); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, OmbrelError::invalidOutput(c.detail));
        // Invalid-output descriptions prefix the detail with a fixed label.
        EXPECT_EQ(error->description(), "Invalid OMBREL output: " + c.detail);
    }
}

TEST(OmbrelManager, SignatureChecks) {
    platform::fs::TemporaryDirectory folder("ombrel-signature");
    struct Case {
        SyntheticOmbrelModel model;
        std::optional<std::string> detail;
    };
    // Each case changes one part of an otherwise valid signature; the last, with an extra output,
    // must construct without error.
    std::vector<Case> cases(6);
    cases[0].model.inputNames = {"context_ids", "option_ids"};
    cases[0].detail = "Unexpected input names";
    cases[1].model.inputNames = {"context_ids", "option_ids", "option_mask", "extra"};
    cases[1].detail = "Unexpected input names";
    cases[2].model.optionIdsType = platform::MLMultiArrayDataType::float32;
    cases[2].detail = "Unexpected shape or type for option_ids";
    cases[3].model.logitsShape = {1, 33};
    cases[3].detail = "Unexpected shape or type for logits";
    cases[4].model.declareProbabilities = false;
    cases[4].detail = "Unexpected shape or type for probabilities";
    cases[5].model.extraOutput = true;  // further outputs are allowed
    for (const auto& c : cases) {
        const auto bundle = c.model.writeCompiled(folder.path());
        auto model = platform::MLModel::load(bundle);
        if (!c.detail) {
            // Constructing from the loaded model checks its signature.
            EXPECT_NO_THROW(OmbrelManager{model});
            continue;
        }
        const auto error = caughtError<OmbrelError>([&] { OmbrelManager{model}; });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, OmbrelError::invalidModel(*c.detail));
    }
}

TEST(OmbrelManager, ScoresTheBytes) {
    platform::fs::TemporaryDirectory folder("ombrel-score");
    auto manager = OmbrelManager::loadFrom(SyntheticOmbrelModel{}.writeCompiled(folder.path()),
                                           platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(manager->model().configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
    // Against "abc" the logits here are 2, 1 and 3, matching the length each option shares with
    // the context from the start.
    const auto result = manager->score("abc", {"abX", "aZ", "abcd"});
    EXPECT_EQ(result.selectedIndex, 2);
    EXPECT_EQ(result.selectedOption, "abcd");
    EXPECT_EQ(result.logits, (std::vector<float>{2, 1, 3}));
    ASSERT_EQ(result.probabilities.size(), 3u);
    EXPECT_NEAR(result.probabilities[0] + result.probabilities[1] + result.probabilities[2], 1.0f, 1e-6f);
    EXPECT_FALSE(result.contextWasTruncated);
    const auto call = testsupport::lastOmbrelCall();
    EXPECT_EQ(call.contextIds[0], 'a' + 1);
    // Context padding after the three bytes is zero.
    EXPECT_EQ(call.contextIds[3], 0);
    EXPECT_EQ(call.optionMask[2], 1);
    EXPECT_EQ(call.optionMask[3], 0);
    // Equal best probabilities: the first wins.
    EXPECT_EQ(manager->score("abc", {"abX", "abY", "aZ"}).selectedIndex, 0);

    // Bad outputs are refused, and the manager stays usable.
    struct Case {
        SyntheticOmbrelModel model;
        std::string detail;
    };
    // These models pass loading and fail only at scoring, so the checks are made on every output.
    std::vector<Case> faults(3);
    faults[0].model.paddedMass = 0.01f;
    faults[0].detail = "Padded options received probability mass";
    faults[1].model.shortLogits = true;
    faults[1].detail = "logits must be float32 [1, 32]";
    faults[2].model.firstProbability = 1.5f;
    faults[2].detail = "Probabilities must be between zero and one";
    for (const auto& f : faults) {
        platform::fs::TemporaryDirectory faulty("ombrel-fault");
        auto bad = OmbrelManager::loadFrom(f.model.writeCompiled(faulty.path()), platform::MLComputeUnits::all);
        const auto error = caughtError<OmbrelError>([&] { bad->score("abc", {"a", "b", "c"}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, OmbrelError::invalidOutput(f.detail));
    }
    // An option count below two is refused before the model runs; the next call shows the manager
    // still works.
    testing::expectError<OmbrelError>([&] { manager->score("abc", {"only"}); }, OmbrelError::Kind::invalidOptionCount);
    EXPECT_EQ(manager->score("abc", {"a", "b"}).selectedIndex, 0);
}

TEST(OmbrelPackages, WithoutLinksCompiledInPlace) {
    platform::fs::TemporaryDirectory folder("ombrel-package");
    const auto package = SyntheticOmbrelModel{}.writePackage(folder.path());
    // A package without links is used where it is, as its canonical path, with no temporary copy.
    const auto prepared = OmbrelPackage::prepare(package);
    EXPECT_EQ(prepared.url, fs::canonical(package));
    EXPECT_FALSE(prepared.temporaryDirectory);
    const auto before = leftovers();
    auto manager = OmbrelManager::loadFrom(package, platform::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(manager->score("ab", {"ab", "b"}).selectedIndex, 0);
    // Loading creates no leftover folder.
    EXPECT_EQ(leftovers(), before);

    // A bare .mlmodel and a remote URL are both refused as invalid models.
    for (const std::string bad : {"model.mlmodel", "https://example.invalid/model.mlpackage"}) {
        EXPECT_EQ(caughtError<OmbrelError>([&] { OmbrelManager::loadFrom(bad, platform::MLComputeUnits::all); })->kind(),
                  OmbrelError::Kind::invalidModel);
    }
    EXPECT_EQ(caughtError<OmbrelError>([&] { OmbrelManager::loadFrom("x.bin", platform::MLComputeUnits::all); })->detail(),
              "Expected a .mlpackage or .mlmodelc URL");
    EXPECT_EQ(caughtError<OmbrelError>([&] { OmbrelManager::loadFrom("s3://b/x.mlmodelc", platform::MLComputeUnits::all); })
                  ->detail(),
              "A local file URL is required");
}

TEST(OmbrelPackages, LinksAreResolvedIntoAPrivateCopyThatIsRemoved) {
    platform::fs::TemporaryDirectory folder("ombrel-links");
    const auto package = SyntheticOmbrelModel{}.writePackage(folder.path() / "source");
    // The manifest lives outside the package; the package holds a link to it.
    fs::rename(package / "model.json", folder.path() / "model.json");
    fs::create_symlink(folder.path() / "model.json", package / "model.json");
    fs::create_directory(folder.path() / "linked");
    platform::fs::writeFile(folder.path() / "linked" / "weights.bin", "w");
    fs::create_directory_symlink(folder.path() / "linked", package / "weights");

    const auto before = leftovers();
    const auto prepared = OmbrelPackage::prepare(package);
    ASSERT_TRUE(prepared.temporaryDirectory);
    // The copy sits in a folder that only its owner may read, write or enter.
    EXPECT_EQ((fs::status(*prepared.temporaryDirectory).permissions() & fs::perms::all), fs::perms::owner_all);
    EXPECT_EQ(prepared.url.filename(), package.filename());
    // Links are replaced by real files and folders in the copy.
    EXPECT_FALSE(fs::is_symlink(prepared.url / "model.json"));
    EXPECT_EQ(platform::fs::readFile(prepared.url / "weights" / "weights.bin"), "w");
    // cleanup removes the whole temporary folder.
    prepared.cleanup();
    EXPECT_FALSE(fs::exists(*prepared.temporaryDirectory));

    // loadFrom prepares, loads and removes the copy, leaving no folder behind.
    auto manager = OmbrelManager::loadFrom(package, platform::MLComputeUnits::all);
    EXPECT_EQ(manager->score("x", {"x", "y"}).selectedIndex, 0);
    EXPECT_EQ(leftovers(), before);
}

TEST(OmbrelPackages, CyclesAndSpecialFilesAreRefusedAndLeaveNothing) {
    platform::fs::TemporaryDirectory folder("ombrel-cycle");
    const auto package = SyntheticOmbrelModel{}.writePackage(folder.path());
    fs::create_directory(package / "inner");
    // The link points back to the package, so following links never ends.
    fs::create_directory_symlink(package, package / "inner" / "loop");
    const auto before = leftovers();
    const auto cycle = caughtError<OmbrelError>([&] { OmbrelManager::loadFrom(package, platform::MLComputeUnits::all); });
    ASSERT_TRUE(cycle);
    EXPECT_EQ(*cycle, OmbrelError::invalidModel("Package contains a symbolic-link cycle"));
    EXPECT_EQ(leftovers(), before);

    platform::fs::TemporaryDirectory other("ombrel-fifo");
    const auto fifoPackage = SyntheticOmbrelModel{}.writePackage(other.path());
    ASSERT_EQ(::mkfifo((other.path() / "pipe").c_str(), 0600), 0);
    // A link to a FIFO is refused as an invalid model, and the partial copy is removed.
    fs::create_symlink(other.path() / "pipe", fifoPackage / "weights.bin");
    const auto fifo = caughtError<OmbrelError>([&] { OmbrelPackage::prepare(fifoPackage); });
    ASSERT_TRUE(fifo);
    EXPECT_EQ(fifo->kind(), OmbrelError::Kind::invalidModel);
    EXPECT_EQ(leftovers(), before);
}

TEST(OmbrelManager, LoadsThroughTheHub) {
    testing::LoopbackHub hub;
    testing::RegistryScope registry(hub.baseURL());
    const Repo repo(Repo::ombrel);
    platform::fs::TemporaryDirectory published("ombrel-published");
    SyntheticOmbrelModel{}.writeCompiled(published.path());
    // The compiled model is served under the repo's remote path at its mapped revision.
    hub.addTree(repo.remotePath(), published.path(), "", ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    platform::fs::TemporaryDirectory cache("ombrel-cache");

    auto manager = OmbrelManager::load(cache.path(), platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(manager->model().configuration().computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    // The download lands in the cache folder under ombrel.
    EXPECT_TRUE(fs::exists(cache.path() / "ombrel" / "ombrel_fp16_options32.mlmodelc"));
    hub.clearRequests();
    {
        testing::OfflineModeScope offline(true);
        // The second load uses the cached bundle; the request log shows no request made while
        // offline.
        auto cached = OmbrelManager::load(cache.path(), platform::MLComputeUnits::cpuOnly);
        EXPECT_EQ(cached->score("hello", {"help", "hello"}).selectedIndex, 1);
    }
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace sonavex
