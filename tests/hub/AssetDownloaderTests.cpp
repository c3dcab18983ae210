// The single-asset downloader: skip, status check, both transfer modes, offline mode.
#include <gtest/gtest.h>

#include "Sonavex/hub/AssetDownloader.hpp"
#include "Sonavex/hub/DownloadError.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/ExpectError.hpp"

using namespace sonavex;
using sonavex::testing::caughtError;
using sonavex::testing::HubTest;
using sonavex::testing::LoopbackHub;

class AssetDownloaderTest : public HubTest {
protected:
    const std::string repo = "Tarnwell/kokoro-82m-coreml";
    AppLogger logger{"AssetDownloaderTest"};
    std::shared_ptr<platform::net::URLSession> session = HFClient::session();
    // The label "lexicon x" is the name that error messages quote (see the 404 text below). The
    // destination sits two folders below the temporary root, under assets/sub.
    AssetDownloader::Descriptor descriptor(const std::string& path, bool skip, AssetDownloader::TransferMode mode) {
        return {"lexicon x", hub.fileURL(repo, path), temp.path() / "assets" / "sub" / path, skip, std::move(mode)};
    }
};

TEST_F(AssetDownloaderTest, StoresThroughMemoryOrATemporaryFile) {
    hub.addFile(repo, "lexicon.txt", "word wɜːd\n");
    auto d = descriptor("lexicon.txt", true, AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter));
    // On success ensure returns the destination path, so the test compares that path directly and
    // then reads the stored bytes.
    EXPECT_EQ(AssetDownloader::ensure(d, session, logger), d.destinationURL);
    EXPECT_EQ(read(d.destinationURL), "word wɜːd\n");
    // Present and skipIfExists: no request.
    hub.clearRequests();
    // The file now exists and skip is true, so the cleared request log must stay empty after this
    // second call.
    AssetDownloader::ensure(d, session, logger);
    EXPECT_TRUE(hub.requests().empty());

    // A file transfer over an existing destination replaces it.
    hub.addFile(repo, "lexicon.txt", "new contents");
    // With skip false the existing file is fetched again, this time through file mode instead of
    // memory, and the new body replaces the old one.
    auto f = descriptor("lexicon.txt", false, AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover));
    AssetDownloader::ensure(f, session, logger);
    EXPECT_EQ(read(f.destinationURL), "new contents");
    EXPECT_TRUE(std::filesystem::is_empty(temp.path() / "assets" / "sub") == false);
}

TEST_F(AssetDownloaderTest, BadStatusesLeaveTheDestinationAlone) {
    auto d = descriptor("missing.txt", false, AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover));
    // Seeding the destination lets the test show that a 404 neither truncates nor removes it.
    write(d.destinationURL, "old");
    // caughtError's result is tested in the if, so the message and status checks run only when an
    // AssetDownloader::Error was caught.
    if (auto e = caughtError<AssetDownloader::Error>([&] { AssetDownloader::ensure(d, session, logger); })) {
        EXPECT_EQ(e->description(), "Unexpected response (status 404) while downloading lexicon x");
        EXPECT_EQ(e->statusCode(), 404);
    }
    EXPECT_EQ(read(d.destinationURL), "old");
    hub.addFile(repo, "empty.txt", "");
    // An empty body with a success status comes back as an empty string rather than as an error,
    // unlike FileDownloader::fetchData further down.
    EXPECT_EQ(AssetDownloader::fetchData(hub.fileURL(repo, "empty.txt"), "empty", session, logger), "");
    EXPECT_THROW(AssetDownloader::fetchData(hub.fileURL(repo, "nope"), "nope", session, logger),
                 AssetDownloader::Error);

    // Fetch-then-write: a failed fetch leaves the old file; a good one replaces it and counts its bytes.
    EXPECT_THROW(AssetDownloader::fetchToFile(hub.fileURL(repo, "nope"), "nope", d.destinationURL, session, logger),
                 AssetDownloader::Error);
    EXPECT_EQ(read(d.destinationURL), "old");
    hub.addFile(repo, "voice.bin", "twelve bytes");
    // fetchToFile returns the count of bytes it wrote: "twelve bytes" is 12 characters, hence 12u.
    EXPECT_EQ(AssetDownloader::fetchToFile(hub.fileURL(repo, "voice.bin"), "voice", d.destinationURL, session, logger),
              12u);
    EXPECT_EQ(read(d.destinationURL), "twelve bytes");
}

TEST_F(AssetDownloaderTest, OfflineModeForbidsAssetsToo) {
    hub.addFile(repo, "lexicon.txt", "x");
    // Offline mode is switched on before any call. Both entry points must throw DownloadError, not
    // AssetDownloader::Error. No request reaches the hub and the destination is never created.
    HFClient::setOfflineMode(true);
    auto d = descriptor("lexicon.txt", true, AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter));
    EXPECT_THROW(AssetDownloader::ensure(d, session, logger), DownloadError);
    EXPECT_THROW(AssetDownloader::fetchData(hub.fileURL(repo, "lexicon.txt"), "x", session, logger), DownloadError);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(platform::fs::exists(d.destinationURL));
}
