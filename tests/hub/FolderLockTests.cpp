// Folder locks: overlapping folders exclude each other across threads, one folder excludes other processes, waiting is
// cancellable, and clearing a cache waits for the download that writes into it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "Platform/system/Cancellation.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "tests/hub/HubFixture.hpp"

using namespace sonavex;
namespace fs = std::filesystem;
using ModelHub::FolderLock;
using sonavex::testing::HubTest;
using sonavex::testing::LoopbackHub;
using sonavex::testing::patternBytes;

namespace {

template <class Pred>
bool eventually(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// Holds folder locks on a thread of its own until released.
class Holder {
public:
    explicit Holder(std::vector<fs::path> folders) {
        thread_ = std::thread([this, folders = std::move(folders)] {
            std::vector<std::unique_ptr<FolderLock>> locks;
            for (const auto& f : folders) locks.push_back(std::make_unique<FolderLock>(f));
            held_.set_value();
            release_.get_future().wait();
        });
        held_.get_future().wait();
    }
    ~Holder() {
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> held_, release_;
    std::thread thread_;
};

// True when taking the lock had to wait: with an already cancelled token a free folder is still taken, while a
// folder held elsewhere fails at once.
bool isHeldElsewhere(const fs::path& folder) {
    platform::CancellationToken cancelled;
    cancelled.cancel();
    platform::CancellationScope scope(cancelled);
    try {
        FolderLock lock(folder);
        return false;
    } catch (const platform::CancellationError&) {
        return true;
    }
}

}  // namespace

TEST(FolderLocks, OverlappingFoldersExcludeOtherThreads) {
    platform::fs::TemporaryDirectory temp{"sonavex-folder-lock"};
    const fs::path root = temp.path() / "Models";
    struct Case {
        fs::path folder;
        bool held;
    };
    const Case cases[] = {
        {root / "repo" / "sub", true},
        {root / "repo", true},
        {root, true},
        {root / "repo" / "sub" / "deeper", true},
        {root / "repo" / "sub" / "", true},
        {root / "repo" / "x" / ".." / "sub", true},
        {root / "repo" / "subfolder", false},
        {root / "repo" / "other", false},
        {root / "other", false},
    };
    {
        // The holder takes the folder, then (re-entrantly, on its own thread) an ancestor and a descendant of it.
        Holder holder({root / "repo" / "sub", root / "repo" / "sub" / "deeper"});
        for (const auto& c : cases) EXPECT_EQ(isHeldElsewhere(c.folder), c.held) << c.folder;
    }
    {
        Holder holder({root / "repo" / "sub", root / "repo", root / "repo" / "sub"});
        EXPECT_TRUE(isHeldElsewhere(root / "repo" / "other"));
    }
    // Released on every level: nothing is held any more.
    for (const auto& c : cases) EXPECT_FALSE(isHeldElsewhere(c.folder)) << c.folder;
}

TEST(FolderLocks, AWaitEndsWithCancellationAndLeavesNoTrace) {
    platform::fs::TemporaryDirectory temp{"sonavex-folder-lock"};
    const fs::path repo = temp.path() / "Models" / "repo";
    std::optional<Holder> holder(std::in_place, std::vector<fs::path>{repo});
    platform::CancellationToken token;
    auto waiter = std::async(std::launch::async, [&] {
        platform::CancellationScope scope(token);
        FolderLock lock(repo / "sub");
    });
    ASSERT_TRUE(eventually([] { return FolderLock::waitingThreads() == 1; }));
    token.cancel();
    EXPECT_THROW(waiter.get(), platform::CancellationError);
    EXPECT_EQ(FolderLock::waitingThreads(), 0u);
    holder.reset();
    EXPECT_FALSE(isHeldElsewhere(repo));

    // Without cancellation the waiter simply gets the folder once the holder lets go.
    holder.emplace(std::vector<fs::path>{repo});
    auto patient = std::async(std::launch::async, [&] { FolderLock lock(repo); });
    ASSERT_TRUE(eventually([] { return FolderLock::waitingThreads() == 1; }));
    holder.reset();
    patient.get();
}

class ClearDuringDownload : public HubTest {
protected:
    // Starts `download`, holds its transfer open, runs `clear` meanwhile and checks that the clear waits for the
    // download to finish and then removes `cleared`.
    template <class Download, class Clear>
    void expectClearWaits(Download download, Clear clear, const fs::path& written, const fs::path& cleared) {
        LoopbackHub::Fault stall;
        stall.stallAfterBytes = 100;
        hub.addFault("weight.bin", stall);
        auto downloading = std::async(std::launch::async, download);
        ASSERT_TRUE(hub.waitForStall());
        auto clearing = std::async(std::launch::async, clear);
        const bool waiting = eventually([] { return FolderLock::waitingThreads() == 1; });
        EXPECT_TRUE(waiting);
        EXPECT_TRUE(platform::fs::exists(cleared)) << "the clear must not remove a folder being written";
        hub.releaseStalls();
        downloading.get();
        clearing.get();
        EXPECT_FALSE(platform::fs::exists(written));
        EXPECT_FALSE(platform::fs::exists(cleared));
    }
};

TEST_F(ClearDuringDownload, ClearCacheWaitsForARepositoryDownload) {
    const std::string remote = Repo(Repo::sortformer).remotePath();
    hub.addFile(remote, "X.mlmodelc/coremldata.bin", "x");
    hub.addFile(remote, "X.mlmodelc/weights/weight.bin", patternBytes(5000));
    const fs::path folder = models / Repo(Repo::sortformer).folderName();
    expectClearWaits([&] { ModelHub::download(Repo::sortformer, models, std::string("X.mlmodelc")); },
                     [&] { ModelHub::clearCache(Repo::sortformer, models); },
                     folder / "X.mlmodelc" / "weights" / "weight.bin", folder);
}

TEST_F(ClearDuringDownload, ClearAllCachesWaitsForASubfolderDownload) {
    platform::env::ScopedEnv data("XDG_DATA_HOME", (temp.path() / "data").string());
    const fs::path root = MLModelConfigurationUtils::defaultModelsDirectory();
    const std::string remote = Repo(Repo::lseendAmi).remotePath();
    hub.addFile(remote, "optimized/ami/weight.bin", patternBytes(5000));
    expectClearWaits([&] { ModelHub::download(Repo::lseendAmi, ModelHub::Subdirectory{"optimized/ami"}, root); },
                     [] { ModelHub::clearAllCaches(); }, root / "optimized" / "ami" / "weight.bin", root);
}

TEST_F(ClearDuringDownload, ACancelledClearRemovesNothing) {
    const std::string remote = Repo(Repo::sortformer).remotePath();
    hub.addFile(remote, "X.mlmodelc/coremldata.bin", "x");
    const fs::path folder = models / Repo(Repo::sortformer).folderName();
    ModelHub::download(Repo::sortformer, models, std::string("X.mlmodelc"));
    std::optional<Holder> holder(std::in_place, std::vector<fs::path>{folder});
    platform::CancellationToken token;
    auto clearing = std::async(std::launch::async, [&] {
        platform::CancellationScope scope(token);
        ModelHub::clearCache(Repo::sortformer, models);
    });
    ASSERT_TRUE(eventually([] { return FolderLock::waitingThreads() == 1; }));
    token.cancel();
    clearing.get();
    holder.reset();
    EXPECT_TRUE(platform::fs::exists(folder / "X.mlmodelc" / "coremldata.bin"));
}

// Two processes downloading one repository into one storage root: the second waits until the first is done, then
// finds its files in place. The first is a child process that holds the folder as a download does and puts the files
// there before it lets go (it only locks and writes: nothing else is safe after a fork of a threaded process).
TEST_F(ClearDuringDownload, ASecondProcessWaitsForTheFirstAndFindsItsFiles) {
    const std::string remote = Repo(Repo::sortformer).remotePath();
    hub.addFile(remote, "X.mlmodelc/coremldata.bin", "x");
    const fs::path folder = models / Repo(Repo::sortformer).folderName();
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(held[0]);
        ::close(release[1]);
        {
            FolderLock lock(folder);
            char byte = 'h';
            if (::write(held[1], &byte, 1) != 1) ::_exit(2);
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }  // a byte, or the end when the test process is gone
            platform::fs::createDirectories(folder / "X.mlmodelc");
            platform::fs::writeFile(folder / "X.mlmodelc" / "coremldata.bin", "x");
        }
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1);

    EXPECT_TRUE(isHeldElsewhere(folder));
    auto downloading =
        std::async(std::launch::async, [&] { ModelHub::download(Repo::sortformer, models, std::string("X.mlmodelc")); });
    EXPECT_TRUE(eventually([] { return FolderLock::waitingThreads() == 1; }));
    EXPECT_TRUE(hub.requests().empty()) << "the second download must not start while the first runs";

    EXPECT_EQ(::write(release[1], "r", 1), 1);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(held[0]);
    ::close(release[1]);
    downloading.get();
    EXPECT_EQ(hub.countRequests("/resolve/"), 0u) << "the files the first process put in place are not fetched again";
    EXPECT_EQ(read(folder / "X.mlmodelc" / "coremldata.bin"), "x");
    EXPECT_FALSE(isHeldElsewhere(folder));
    for (const auto& entry : fs::directory_iterator(models))
        EXPECT_EQ(entry.path().filename(), folder.filename()) << "no lock file stays once nobody holds the folder";
}
