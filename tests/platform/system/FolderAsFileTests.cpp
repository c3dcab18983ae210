// A folder where a file is expected is an unreadable file, never an empty one: reading it fails with the read
// error, and a revision marker that is a folder counts as no marker instead of an empty (mismatching) revision.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/foundation/BpeTokenizer.hpp"
#include "Sonavex/foundation/Tokenizer.hpp"
#include "Sonavex/hub/ModelCache.hpp"

TEST(FolderAsFile, AFolderReadsAsAnUnreadableFile) {
    platform::fs::TemporaryDirectory dir;
    const auto folder = dir.path() / "vocab.json";
    std::filesystem::create_directories(folder);
    EXPECT_FALSE(platform::fs::tryReadFile(folder));

    const auto expectReadError = [](auto&& read, const char* what) {
        try {
            read();
            ADD_FAILURE() << what << ": read a folder";
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.domain(), "POSIX") << what << ": " << e.description();
            EXPECT_EQ(e.code(), EISDIR) << what << ": " << e.description();
        }
    };
    expectReadError([&] { platform::fs::readFile(folder); }, "readFile");
    expectReadError([&] { sonavex::Tokenizer tokenizer(folder); }, "vocabulary");
    std::filesystem::create_directories(dir.path() / "bpe" / "tokenizer.json");
    expectReadError([&] { sonavex::BpeTokenizer::load(dir.path() / "bpe"); }, "tokenizer.json");

    // A complete model folder whose revision marker is a folder is kept for "main", as with no marker at all.
    const auto models = dir.path() / "models";
    std::filesystem::create_directories(models / sonavex::ModelCache::revisionMarkerName);
    platform::fs::writeFile(models / "Encoder.bin", "weights");
    EXPECT_TRUE(sonavex::ModelCache::revisionMatches(models, "main"));
    sonavex::ModelCache::prepareForDownload(models, "main");
    EXPECT_EQ(platform::fs::readFile(models / "Encoder.bin"), "weights");
}
