#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/Repo.hpp"

using sonavex::Repo;

namespace {

// How the expected local folder is given: a literal, the name itself, or the name with "-coreml" removed.
enum class FolderKind { literal, name, derived };

struct Row {
    Repo repo;
    const char* suffix;   // "" when none
    const char* subPath;  // "" when none
    FolderKind folderKind;
    const char* folder;  // the literal folder; for `derived`, the value the rule must give
};

// The catalogue: case order, suffixes, sub-paths and local folders.
const Row table[] = {
    {Repo::ombrel, "", "", FolderKind::derived, "ombrel"},
    {Repo::vad, "", "", FolderKind::derived, "silero-vad"},
    {Repo::parakeetV3, "", "", FolderKind::derived, "parakeet-tdt-0.6b-v3"},
    {Repo::parakeetV2, "", "", FolderKind::derived, "parakeet-tdt-0.6b-v2"},
    {Repo::parakeetCtc110m, "", "", FolderKind::name, ""},
    {Repo::parakeetCtc06b, "", "", FolderKind::name, ""},
    {Repo::senseVoiceSmall, "", "", FolderKind::derived, "sensevoice-small"},
    {Repo::campPlus, "", "", FolderKind::derived, "campplus"},
    {Repo::fsmnVad, "", "", FolderKind::derived, "fsmn-vad"},
    {Repo::paraformerLargeZh, "", "", FolderKind::derived, "paraformer-large-zh"},
    {Repo::parakeetJa, "", "", FolderKind::literal, "parakeet-ja"},
    {Repo::parakeetEou160, "160ms", "160ms", FolderKind::literal, "parakeet-eou-streaming/160ms"},
    {Repo::parakeetEou320, "320ms", "320ms", FolderKind::literal, "parakeet-eou-streaming/320ms"},
    {Repo::parakeetEou1280, "1280ms", "1280ms", FolderKind::literal, "parakeet-eou-streaming/1280ms"},
    {Repo::nemotronStreaming2240, "2240ms", "nemotron_coreml_2240ms", FolderKind::literal, "nemotron-streaming/2240ms"},
    {Repo::nemotronStreaming1120, "1120ms", "nemotron_coreml_1120ms", FolderKind::literal, "nemotron-streaming/1120ms"},
    {Repo::nemotronStreaming560, "560ms", "nemotron_coreml_560ms", FolderKind::literal, "nemotron-streaming/560ms"},
    {Repo::parakeetUnified, "", "", FolderKind::derived, "parakeet-unified-en-0.6b"},
    {Repo::nemotronMultilingual, "", "", FolderKind::literal, "nemotron-multilingual"},
    {Repo::diarizer, "", "", FolderKind::derived, "speaker-diarization"},
    {Repo::kokoro, "", "", FolderKind::literal, "kokoro"},
    {Repo::vudiriDar, "ANE", "ANE", FolderKind::name, ""},
    {Repo::vudiriDarZh, "ANE-zh", "ANE-zh", FolderKind::name, ""},
    {Repo::vudiriDarJa, "ANE-ja", "ANE-ja", FolderKind::name, ""},
    {Repo::sortformer, "", "", FolderKind::literal, "sortformer"},
    {Repo::lseendAmi, "optimized/ami", "optimized/ami", FolderKind::literal, "ls-eend/ami"},
    {Repo::lseendCallHome, "optimized/ch", "optimized/ch", FolderKind::literal, "ls-eend/ch"},
    {Repo::lseendDihard2, "optimized/dih2", "optimized/dih2", FolderKind::literal, "ls-eend/dih2"},
    {Repo::lseendDihard3, "optimized/dih3", "optimized/dih3", FolderKind::literal, "ls-eend/dih3"},
    {Repo::pocketTts, "", "", FolderKind::derived, "pocket-tts"},
    {Repo::multilingualG2p, "", "", FolderKind::derived, "charsiu-g2p-byt5"},
    {Repo::parakeetTdtCtc110m, "", "", FolderKind::literal, "parakeet-tdt-ctc-110m"},
    {Repo::cohereTranscribeCoreml, "q8", "q8", FolderKind::literal, "cohere-transcribe/q8"},
    {Repo::canary1bV2, "", "", FolderKind::derived, "canary-1b-v2"},
    {Repo::styletts2, "iteration_3/compiled", "iteration_3/compiled", FolderKind::literal, "styletts2"},
    {Repo::supertonic3, "", "", FolderKind::literal, "supertonic-3"},
    {Repo::neuTts, "", "", FolderKind::derived, "neutts-2e"},
    {Repo::luxtts, "", "", FolderKind::derived, "luxtts"},
    {Repo::warbleMicro, "micro", "micro", FolderKind::name, ""},
    {Repo::warbleNano, "nano", "nano", FolderKind::name, ""},
    {Repo::chatterbox, "", "", FolderKind::derived, "chatterbox-multilingual"},
    {Repo::chatterboxNano, "", "", FolderKind::derived, "chatterbox-nano"},
};

std::string withoutCoreml(std::string s) {
    for (auto at = s.find("-coreml"); at != std::string::npos; at = s.find("-coreml")) s.erase(at, 7);
    return s;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

TEST(RepoCatalogue, EveryCaseAnswersAsTheTableSays) {
    ASSERT_EQ(std::size(table), 42u);
    ASSERT_EQ(Repo::allCases().size(), 42u);
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const Row& row = table[i];
        const Repo repo = row.repo;
        SCOPED_TRACE(repo.rawValue());
        EXPECT_EQ(Repo::allCases()[i], repo) << "catalogue order";
        EXPECT_EQ(repo.rawValue(), "Tarnwell/" + repo.name());
        EXPECT_EQ(Repo::fromRawValue(repo.rawValue()), repo);

        const std::string suffix = row.suffix;
        const std::string repository =
            suffix.empty() ? repo.name() : repo.name().substr(0, repo.name().size() - suffix.size() - 1);
        if (!suffix.empty()) {
            EXPECT_EQ(repo.name(), repository + "/" + suffix);
        }
        EXPECT_EQ(repo.remotePath(), "Tarnwell/" + repository);
        EXPECT_EQ(repository.find('/'), std::string::npos) << "one repository name, no folder";

        if (*row.subPath) {
            EXPECT_EQ(repo.subPath(), std::optional<std::string>(row.subPath));
        } else {
            EXPECT_EQ(repo.subPath(), std::nullopt);
        }

        switch (row.folderKind) {
            case FolderKind::literal: EXPECT_EQ(repo.folderName(), row.folder); break;
            case FolderKind::name: EXPECT_EQ(repo.folderName(), repo.name()); break;
            case FolderKind::derived:
                EXPECT_EQ(repo.folderName(), row.folder);
                EXPECT_EQ(repo.folderName(), withoutCoreml(repo.name()));
                break;
        }

        // Every repository name ends in "-coreml" except the multilingual Nemotron one, whose folder is fixed.
        if (repo == Repo::nemotronMultilingual) {
            EXPECT_FALSE(endsWith(repository, "-coreml"));
        } else {
            EXPECT_TRUE(endsWith(repository, "-coreml")) << repository;
        }

        if (repo == Repo::diarizer) {
            const std::string& rev = repo.revision();
            EXPECT_EQ(rev.size(), 40u);
            EXPECT_TRUE(std::all_of(rev.begin(), rev.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            })) << rev;
        } else {
            EXPECT_EQ(repo.revision(), "main");
        }
    }
}

TEST(RepoCatalogue, GroupsShareOneRepositoryAndAllOthersAreDistinct) {
    const std::vector<std::vector<Repo>> groups = {
        {Repo::parakeetEou160, Repo::parakeetEou320, Repo::parakeetEou1280},
        {Repo::nemotronStreaming2240, Repo::nemotronStreaming1120, Repo::nemotronStreaming560},
        {Repo::kokoro, Repo::vudiriDar, Repo::vudiriDarZh, Repo::vudiriDarJa},
        {Repo::lseendAmi, Repo::lseendCallHome, Repo::lseendDihard2, Repo::lseendDihard3},
        {Repo::warbleMicro, Repo::warbleNano},
    };
    std::map<std::string, std::set<Repo::Case>> byRemote;
    for (Repo r : Repo::allCases()) byRemote[r.remotePath()].insert(r);
    EXPECT_EQ(byRemote.size(), 31u);
    for (const auto& group : groups) {
        const auto& members = byRemote[group.front().remotePath()];
        EXPECT_EQ(members.size(), group.size()) << group.front().remotePath();
        for (Repo r : group) EXPECT_TRUE(members.count(r)) << r.rawValue();
    }
    std::set<std::string> rawValues, folders;
    for (Repo r : Repo::allCases()) {
        rawValues.insert(r.rawValue());
        folders.insert(r.folderName());
    }
    EXPECT_EQ(rawValues.size(), 42u);
    EXPECT_EQ(folders.size(), 42u) << "two cases would share one cache folder";
}

TEST(RepoCatalogue, SubPathsOnlyWhereThereIsASuffix) {
    const auto withSubPath = std::count_if(Repo::allCases().begin(), Repo::allCases().end(),
                                           [](Repo r) { return r.subPath().has_value(); });
    EXPECT_EQ(withSubPath, 17);
    EXPECT_EQ(42 - withSubPath, 25);
}

TEST(RepoCatalogue, RawValueLookupIsExact) {
    const Repo nemotron = Repo::nemotronStreaming2240;
    const std::string repository = nemotron.remotePath();  // "Tarnwell/<repository>"
    EXPECT_EQ(Repo::fromRawValue(repository + "/2240ms"), nemotron);
    EXPECT_EQ(Repo::fromRawValue(repository + "/nemotron_coreml_2240ms"), std::nullopt);

    for (Repo r : Repo::allCases()) {
        EXPECT_EQ(Repo::fromRawValue(r.name()), std::nullopt) << "no owner prefix: " << r.name();
        std::string upper = r.rawValue();
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        EXPECT_EQ(Repo::fromRawValue(upper), std::nullopt) << upper;
    }
    EXPECT_EQ(Repo::fromRawValue(""), std::nullopt);
    EXPECT_EQ(Repo::fromRawValue("Tarnwell/"), std::nullopt);
    // Repositories shared by a group are not cases of their own unless a case uses the root.
    EXPECT_EQ(Repo::fromRawValue(Repo(Repo::lseendAmi).remotePath()), std::nullopt);
    EXPECT_EQ(Repo::fromRawValue(Repo(Repo::vudiriDar).remotePath()), Repo(Repo::kokoro));
}

TEST(ModelsDirectory, ComposesUnderTheDataFolderWithoutTouchingTheDisk) {
    platform::fs::TemporaryDirectory tmp;
    const auto root = tmp.path() / "xdg-data";
    platform::env::ScopedEnv data("XDG_DATA_HOME", root.string());
    using sonavex::MLModelConfigurationUtils::defaultModelsDirectory;

    const auto models = defaultModelsDirectory();
    EXPECT_EQ(models, root / "Sonavex" / "Models");
    EXPECT_EQ(defaultModelsDirectory(Repo::parakeetV3), models / "parakeet-tdt-0.6b-v3");

    struct Case { Repo repo; std::vector<std::string> components; };
    const Case cases[] = {
        {Repo::lseendAmi, {"ls-eend", "ami"}},
        {Repo::nemotronStreaming2240, {"nemotron-streaming", "2240ms"}},
        {Repo::sortformer, {"sortformer"}},
    };
    for (const auto& c : cases) {
        const auto dir = defaultModelsDirectory(c.repo);
        const auto relative = dir.lexically_relative(models);
        std::vector<std::string> parts;
        for (const auto& p : relative) parts.push_back(p.string());
        EXPECT_EQ(parts, c.components) << c.repo.rawValue();
    }
    EXPECT_FALSE(std::filesystem::exists(root)) << "the directory is only composed";

    // The data folder is read at call time.
    platform::env::ScopedEnv other("XDG_DATA_HOME", (tmp.path() / "elsewhere").string());
    EXPECT_EQ(defaultModelsDirectory(), tmp.path() / "elsewhere" / "Sonavex" / "Models");
}

TEST(ModelConfiguration, EachCallGivesItsOwnConfiguration) {
    using platform::MLComputeUnits;
    using sonavex::MLModelConfigurationUtils::defaultConfiguration;
    auto first = defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
    const auto second = defaultConfiguration(MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(first.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(first.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(first.functionName, std::nullopt);
    first.computeUnits = MLComputeUnits::cpuOnly;
    first.functionName = "other";
    EXPECT_EQ(second.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(second.functionName, std::nullopt);
    EXPECT_EQ(defaultConfiguration(MLComputeUnits::cpuOnly).computeUnits, MLComputeUnits::cpuOnly);
}
