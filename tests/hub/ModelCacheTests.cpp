// The cache folder rules: revision markers, robust folder creation, presence and completeness, size report, purge.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/system/Files.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using sonavex::testing::caughtError;
namespace fs = std::filesystem;

// `folder` starts out absent, and each test creates what it needs through `write`, which makes
// parent folders first.
class ModelCacheTest : public ::testing::Test {
protected:
    platform::fs::TemporaryDirectory temp{"sonavex-cache-test"};
    fs::path folder = temp.path() / "Models" / "repo";
    void write(const fs::path& p, std::string_view bytes = "x") {
        platform::fs::createDirectories(p.parent_path());
        platform::fs::writeFile(p, bytes);
    }
    // The marker is read as an optional, so "no marker" compares as `std::nullopt` in the case
    // tables.
    std::optional<std::string> marker() { return platform::fs::tryReadFile(folder / ModelCache::revisionMarkerName); }
};

// Each case resets the folder to hold a single model.bin. Any marker content is kept or cleared as
// follows: with no marker, "main" keeps the folder and writes nothing, while "abc123" clears it
// and writes "abc123\n". The marker "abc123 \n\n" still matches "abc123", so the folder and marker
// stay untouched. A marker for another revision, or a non-UTF-8 marker, clears the folder. With
// "main" the marker is removed.
TEST_F(ModelCacheTest, RevisionMarkersDecideWhetherAFolderIsKept) {
    struct Case {
        std::optional<std::string> markerBefore;
        std::string revision;
        bool kept;
        std::optional<std::string> markerAfter;
    } cases[] = {
        {std::nullopt, "main", true, std::nullopt},     {std::nullopt, "abc123", false, "abc123\n"},
        {"abc123 \n\n", "abc123", true, "abc123 \n\n"}, {"abc123\n", "def456", false, "def456\n"},
        {"abc123\n", "main", false, std::nullopt},      {std::string("\xff\xfe", 2), "main", false, std::nullopt},
    };
    for (const auto& c : cases) {
        platform::fs::removeAll(folder);
        write(folder / "model.bin", "weights");
        if (c.markerBefore) write(folder / ModelCache::revisionMarkerName, *c.markerBefore);
        ModelCache::prepareForDownload(folder, c.revision);
        EXPECT_TRUE(platform::fs::isDirectory(folder));
        EXPECT_EQ(platform::fs::exists(folder / "model.bin"), c.kept) << c.revision;
        EXPECT_EQ(marker(), c.markerAfter) << c.revision;
        // Whatever the case, after preparation the folder always matches the revision it was
        // prepared for.
        EXPECT_EQ(ModelCache::revisionMatches(folder, c.revision), true);
    }
    // A folder that does not exist is created even for "main".
    platform::fs::removeAll(folder);
    ModelCache::prepareForDownload(folder, "main");
    EXPECT_TRUE(platform::fs::isDirectory(folder));
}

// A revision marker that outside hands replaced by a FIFO or a link counts as no marker: the check never blocks
// on it nor reads through it.
TEST_F(ModelCacheTest, ARevisionMarkerThatIsNoRegularFileCountsAsNone) {
    // Both special kinds are tried. The link points at a file that itself says "abc123".
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link");
        platform::fs::removeAll(folder);
        write(folder / "model.bin", "weights");
        const fs::path path = folder / ModelCache::revisionMarkerName;
        if (fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            write(temp.path() / "elsewhere", "abc123\n");
            fs::create_symlink(temp.path() / "elsewhere", path);
        }
        // Neither the FIFO nor the link counts as a marker, so only "main" matches, despite the
        // link target's content.
        EXPECT_TRUE(ModelCache::revisionMatches(folder, "main"));
        EXPECT_FALSE(ModelCache::revisionMatches(folder, "abc123"));
        // Preparing for a pinned revision clears the folder and puts a regular marker file where
        // the special file stood.
        ModelCache::prepareForDownload(folder, "abc123");
        EXPECT_FALSE(platform::fs::exists(folder / "model.bin"));
        EXPECT_EQ(marker(), "abc123\n");
    }
}

TEST_F(ModelCacheTest, RobustCreationReplacesStrayFilesInsideTheRootOnly) {
    const fs::path root = temp.path() / "Models";
    // A file named "b" stands where a folder is needed, inside the root.
    write(root / "a" / "b", "stray file");
    ModelCache::createDirectoryRobustly(root / "a" / "b" / "c", root);
    EXPECT_TRUE(platform::fs::isDirectory(root / "a" / "b" / "c"));

    // A file above the root is never touched; creating below it fails instead.
    const fs::path blockedRoot = temp.path() / "blocked";
    write(blockedRoot, "not a folder");
    // When the root itself is a file, it is left untouched, and a `platform::Error` is thrown
    // instead of `FileError`.
    EXPECT_THROW(ModelCache::createDirectoryRobustly(blockedRoot / "x", blockedRoot), platform::Error);
    EXPECT_EQ(platform::fs::readFile(blockedRoot), "not a folder");

    // Targets outside the root are refused.
    EXPECT_THROW(ModelCache::createDirectoryRobustly(temp.path() / "elsewhere", root), ModelCache::FileError);
    // The ".." case is refused even though the path is spelled as starting under the root.
    EXPECT_THROW(ModelCache::createDirectoryRobustly(root / ".." / "elsewhere", root), ModelCache::FileError);
    EXPECT_FALSE(platform::fs::exists(temp.path() / "elsewhere"));
}

// `missingModels` checks only existence, so the file posing as a bundle, the bundle without
// coremldata.bin and the bundle with a .partial leftover all count as present. `incompleteFiles`
// flags those three as well. Both results come back sorted.
TEST_F(ModelCacheTest, PresenceAndCompleteness) {
    write(folder / "Good.mlmodelc" / "coremldata.bin");
    write(folder / "NoData.mlmodelc" / "weights" / "weight.bin");
    write(folder / "Partial.mlmodelc" / "coremldata.bin");
    write(folder / "Partial.mlmodelc" / "weights" / "weight.bin.partial");
    write(folder / "File.mlmodelc");
    write(folder / "vocab.json");
    std::set<std::string> names{"Good.mlmodelc", "NoData.mlmodelc", "Partial.mlmodelc", "File.mlmodelc", "vocab.json",
                                "b.json",        "a.json"};
    EXPECT_EQ(ModelCache::missingModels(folder, names), (std::vector<std::string>{"a.json", "b.json"}));
    EXPECT_EQ(ModelCache::incompleteFiles(folder, names),
              (std::vector<std::string>{"File.mlmodelc", "NoData.mlmodelc", "Partial.mlmodelc", "a.json", "b.json"}));
    // Of the two missing names, the sorted first one, "a.json", is the one reported.
    if (auto e = caughtError<DownloadError>([&] { ModelCache::verifyModelsPresent(folder, names); })) {
        EXPECT_EQ(e->kind(), DownloadError::Kind::modelNotFound);
        EXPECT_EQ(e->path(), "a.json");
    }
}

// The missing bundle carries a different code from the other two. For an empty bundle, the
// reported path is the absent coremldata.bin rather than the bundle.
TEST_F(ModelCacheTest, CompiledLayoutErrorsNameTheProblem) {
    write(folder / "File.mlmodelc");
    platform::fs::createDirectories(folder / "Empty.mlmodelc");
    struct Case {
        std::string name;
        long code;
        std::string description;
        fs::path path;
    } cases[] = {
        {"Missing.mlmodelc", 4, "Model file not found: Missing.mlmodelc", folder / "Missing.mlmodelc"},
        {"File.mlmodelc", 259, "Model path is not a directory: File.mlmodelc", folder / "File.mlmodelc"},
        {"Empty.mlmodelc", 259, "Missing coremldata.bin in model: Empty.mlmodelc",
         folder / "Empty.mlmodelc" / "coremldata.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto e = caughtError<ModelCache::FileError>(
                [&] { ModelCache::validateCompiledModelLayout(folder / c.name, c.name); })) {
            EXPECT_EQ(e->domain(), platform::kDataErrorDomain);
            EXPECT_EQ(e->code(), c.code);
            EXPECT_EQ(e->description(), c.description);
            EXPECT_EQ(e->filePath(), c.path);
        }
    }
}

// Names are taken relative to "s", and a missing local file counts as 0 bytes. Entries with size
// -1 or 0 are not reported, and neither is full.bin, whose local size equals its published size.
// The entry outside "s" keeps its full path. The result is sorted.
TEST_F(ModelCacheTest, UndersizedFilesReportLocalAgainstPublishedSizes) {
    write(folder / "x.bin", std::string(1024, 'x'));
    write(folder / "full.bin", std::string(10, 'x'));
    std::vector<RemoteFile> remote{{"s/x.bin", 2048},     {"s/missing.bin", 5}, {"s/full.bin", 10},
                                   {"s/unknown.bin", -1}, {"s/empty.bin", 0},   {"other/x.bin", 4096}};
    EXPECT_EQ(
        ModelCache::undersizedFiles(remote, folder, std::string("s")),
        (std::vector<std::string>{"missing.bin (0/5 bytes)", "other/x.bin (0/4096 bytes)", "x.bin (1024/2048 bytes)"}));
}

TEST_F(ModelCacheTest, PurgeNeverThrows) {
    write(folder / "a" / "b.bin");
    ModelCache::purgeCorruptedCache(folder);
    EXPECT_FALSE(platform::fs::exists(folder));
    // A second purge of a folder that is already gone must not throw.
    ModelCache::purgeCorruptedCache(folder);
}
