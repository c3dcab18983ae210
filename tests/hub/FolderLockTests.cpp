// Folder locks: overlapping folders exclude each other across threads, one folder excludes other processes, waiting is
// cancellable, and clearing a cache waits for the download that writes into it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "Platform/system/Cancellation.hpp"
#include "Sonavex/hub/MLModelConfigurationUtils.hpp"
#include "Sonavex/hub/ModelHub.hpp"
#include "tests/hub/HubFixture.hpp"
#include "tests/support/MLBundleWriter.hpp"
#include "tests/support/MLScriptedKernels.hpp"

using namespace sonavex;
namespace fs = std::filesystem;
using ModelHub::FolderLock;
using sonavex::testing::HubTest;
using sonavex::testing::LoopbackHub;
using sonavex::testing::patternBytes;
using sonavex::testing::ProgressLog;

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

namespace {

// Another process holding a folder as a download does, from the constructor until release(); `beforeLettingGo` runs
// in it once released, still holding the folder. The child only locks, waits and runs that (plain file writes):
// nothing else is safe after a fork of a threaded process.
class OtherProcessHold {
public:
    explicit OtherProcessHold(const fs::path& folder, const std::function<void()>& beforeLettingGo = {}) {
        int held[2], release[2];
        if (::pipe(held) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        child_ = ::fork();
        if (child_ < 0) throw std::runtime_error("fork");
        if (child_ == 0) {
            ::close(held[0]);
            ::close(release[1]);
            {
                FolderLock lock(folder);
                char byte = 'h';
                if (::write(held[1], &byte, 1) != 1) ::_exit(2);
                while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
                }  // the end of the pipe: released, or the test process is gone
                if (beforeLettingGo) beforeLettingGo();
            }
            ::_exit(0);
        }
        ::close(held[1]);
        ::close(release[0]);
        release_ = release[1];
        char byte = 0;
        const bool ok = ::read(held[0], &byte, 1) == 1;
        ::close(held[0]);
        if (!ok) {
            this->release();
            throw std::runtime_error("the child did not take the folder");
        }
    }
    ~OtherProcessHold() { release(); }
    OtherProcessHold(const OtherProcessHold&) = delete;
    OtherProcessHold& operator=(const OtherProcessHold&) = delete;

    // Lets the folder go (the child reads the end of the pipe) and waits for the child; true when it ended cleanly.
    bool release() {
        if (child_ <= 0) return exitedCleanly_;
        ::close(release_);
        int status = 0;
        exitedCleanly_ = ::waitpid(child_, &status, 0) == child_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        child_ = -1;
        return exitedCleanly_;
    }

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool exitedCleanly_ = false;
};

bool isWaiting(const DownloadProgress& report) {
    return report == DownloadProgress(0.0, DownloadPhase::waiting());
}

}  // namespace

// Two processes downloading one repository into one storage root: the second waits until the first is done, then
// finds its files in place. The first is a child process that holds the folder as a download does and puts the files
// there before it lets go (it only locks and writes: nothing else is safe after a fork of a threaded process).
TEST_F(ClearDuringDownload, ASecondProcessWaitsForTheFirstAndFindsItsFiles) {
    const std::string remote = Repo(Repo::sortformer).remotePath();
    hub.addFile(remote, "X.mlmodelc/coremldata.bin", "x");
    const fs::path folder = models / Repo(Repo::sortformer).folderName();
    OtherProcessHold other(folder, [&] {
        platform::fs::createDirectories(folder / "X.mlmodelc");
        platform::fs::writeFile(folder / "X.mlmodelc" / "coremldata.bin", "x");
    });

    EXPECT_TRUE(isHeldElsewhere(folder));
    auto downloading =
        std::async(std::launch::async, [&] { ModelHub::download(Repo::sortformer, models, std::string("X.mlmodelc")); });
    EXPECT_TRUE(eventually([] { return FolderLock::waitingThreads() == 1; }));
    EXPECT_TRUE(hub.requests().empty()) << "the second download must not start while the first runs";

    EXPECT_TRUE(other.release());
    downloading.get();
    EXPECT_EQ(hub.countRequests("/resolve/"), 0u) << "the files the first process put in place are not fetched again";
    EXPECT_EQ(read(folder / "X.mlmodelc" / "coremldata.bin"), "x");
    EXPECT_FALSE(isHeldElsewhere(folder));
    for (const auto& entry : fs::directory_iterator(models))
        EXPECT_EQ(entry.path().filename(), folder.filename()) << "no lock file stays once nobody holds the folder";
}


// The log line of a wait is discarded, so the person who started a download or load that waits for another process
// hears of it through the operation's progress: once, as the wait begins, before any other report. After the wait
// the operation runs and reports as always.
TEST_F(ClearDuringDownload, AWaitForAnotherProcessIsReportedAsProgress) {
    testsupport::registerStandardKernels();
    const fs::path published = temp.path() / "published";
    testsupport::MLBundleWriter(testsupport::echoKernelId)
        .input(testsupport::MLFeatureSpec::array("x", platform::MLMultiArrayDataType::float32, {1, 4}))
        .output(testsupport::MLFeatureSpec::array("x_out", platform::MLMultiArrayDataType::float32, {1, 4}))
        .writeCompiled(published, "X");
    hub.addTree(Repo(Repo::sortformer).remotePath(), published);
    hub.addFile(Repo(Repo::lseendAmi).remotePath(), "optimized/ami/weight.bin", patternBytes(5000));
    const fs::path sortformer = models / Repo(Repo::sortformer).folderName();
    const std::optional<std::string> variant("X.mlmodelc");
    const auto defaults = DownloadConfig::defaults();
    struct Case {
        const char* what;
        fs::path folder;
        std::function<void(const DownloadProgressHandler&)> run;
    };
    const std::vector<Case> cases{
        {"a repository download", sortformer,
         [&](const DownloadProgressHandler& progress) {
             ModelHub::download(Repo::sortformer, models, variant, {}, defaults, progress);
         }},
        {"a sub-folder download", models / "optimized" / "ami",
         [&](const DownloadProgressHandler& progress) {
             ModelHub::download(Repo::lseendAmi, ModelHub::Subdirectory{"optimized/ami"}, models, defaults, progress);
         }},
        {"a model load", sortformer,
         [&](const DownloadProgressHandler& progress) {
             ModelHub::loadModels(Repo::sortformer, {"X.mlmodelc"}, models, platform::MLComputeUnits::cpuOnly,
                                  variant, defaults, progress);
         }},
        {"a load with recovery", sortformer,
         [&](const DownloadProgressHandler& progress) {
             ModelHub::loadWithRecovery<void>(Repo::sortformer, models, {"X.mlmodelc"}, variant, defaults, progress,
                                              [] {});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::fs::removeAll(models);
        hub.clearRequests();
        ProgressLog log;
        std::future<void> running;  // declared first so that a failed assertion releases the folder before joining
        OtherProcessHold other(c.folder);
        running = std::async(std::launch::async, [&] { c.run(log.handler()); });
        ASSERT_TRUE(eventually([] { return FolderLock::waitingThreads() == 1; }));
        {
            std::lock_guard l(log.mutex);
            ASSERT_EQ(log.reports.size(), 1u) << "nothing but the wait is reported while it lasts";
            EXPECT_TRUE(isWaiting(log.reports.front()));
        }
        EXPECT_TRUE(hub.requests().empty());

        EXPECT_TRUE(other.release());
        running.get();
        std::lock_guard l(log.mutex);
        EXPECT_EQ(std::count_if(log.reports.begin(), log.reports.end(), isWaiting), 1);
        EXPECT_GT(log.reports.size(), 1u) << "the operation reports as always once the wait is over";
    }
}
