/*
 * Checks the platform's system helpers (environment switches, XDG paths, file writing and reading,
 * UUIDs, clocks, cancellation, channels, process figures and version overrides) as the rest of the
 * code sees them. Environment changes go through ScopedEnv, which puts the old value back when it
 * leaves scope, and files live in a TemporaryDirectory, so the cases share no state. The
 * failed-write case forks so that its file size limit and ignored signal touch only the child.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "Platform/system/Cancellation.hpp"
#include "Platform/system/Channel.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/Paths.hpp"
#include "Platform/system/ProcessInfo.hpp"
#include "Platform/system/ThreadPool.hpp"
#include "Platform/system/Uuid.hpp"

using namespace platform;

// With noIsOff false, "no" reads as on; an unset variable takes the default (true here), and an
// empty value counts as on.
TEST(Env, SwitchesReadZeroFalseAndNoAsOff) {
    struct Case { std::optional<std::string> value; bool noIsOff; bool expected; };
    const Case cases[] = {
        {std::nullopt, true, true}, {"0", true, false}, {"false", true, false}, {"FALSE", true, false},
        {"no", true, false}, {"no", false, true}, {"1", true, true}, {"", true, true}, {"yes", true, true},
    };
    for (const auto& c : cases) {
        env::ScopedEnv scoped("SONAVEX_TEST_SWITCH", c.value);
        EXPECT_EQ(env::flag("SONAVEX_TEST_SWITCH", true, c.noIsOff), c.expected) << c.value.value_or("<unset>");
    }
    // This holds only if the variable was unset before the test, since each ScopedEnv puts back
    // the earlier state.
    EXPECT_FALSE(env::isSet("SONAVEX_TEST_SWITCH"));
}

TEST(Paths, XdgRootsAreReadAtCallTime) {
    fs::TemporaryDirectory tmp;
    {
        env::ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
        // Setting the variable inside this block changes the result at once, so nothing is cached
        // from an earlier call.
        EXPECT_EQ(paths::dataHome(), tmp.path());
    }
    env::ScopedEnv home("HOME", tmp.path().string());
    // A relative XDG value does not count, so the result falls back to HOME/.local/share.
    env::ScopedEnv data("XDG_DATA_HOME", std::string("relative/ignored"));
    EXPECT_EQ(paths::dataHome(), tmp.path() / ".local/share");
    env::ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(paths::cacheHome(), tmp.path() / ".cache");
}

// A write that fails part-way (a full disk; here a file size limit in a child process) keeps the old file and leaves
// no temporary file beside it.
TEST(Files, AFailedAtomicWriteLeavesNothingBehind) {
    fs::TemporaryDirectory tmp;
    const auto target = tmp.path() / "settings.json";
    fs::atomicWrite(target, "old");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child exits 0 only when atomicWrite throws Error, and exits 1 when the write goes
    // through.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // 16 bytes is far below the 4096-byte payload, so the write must fail part-way.
        const rlimit limit{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            fs::atomicWrite(target, std::string(4096, 'x'));
        } catch (const Error&) {
            ::_exit(0);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal fails here rather than being counted as a pass.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail";
    EXPECT_EQ(fs::readFile(target), "old");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
        names.push_back(entry.path().filename().string());
    // The directory must hold only the target, with no temporary file left beside it.
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

TEST(Files, WriteMoveRemoveAndPathSafety) {
    fs::TemporaryDirectory tmp;
    auto a = tmp.path() / "x/y/a.txt";
    fs::createDirectories(a.parent_path());
    // Creating a folder that already exists must not throw.
    fs::createDirectories(a.parent_path());  // already there
    fs::atomicWrite(a, "hello");
    EXPECT_EQ(fs::readFile(a), "hello");
    fs::atomicWrite(a, "again");
    EXPECT_EQ(fs::readFile(a), "again");
    auto b = tmp.path() / "b.txt";
    fs::writeFile(b, "b");
    // moveNoReplace refuses an existing destination and leaves its content as it was.
    EXPECT_THROW(fs::moveNoReplace(a, b), Error);
    EXPECT_EQ(fs::readFile(b), "b");
    fs::moveNoReplace(a, tmp.path() / "c.txt");
    EXPECT_FALSE(fs::exists(a));
    fs::removeAll(tmp.path() / "x");
    // Removing a path that is already gone must not throw.
    fs::removeAll(tmp.path() / "x");  // nothing there any more
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
    EXPECT_FALSE(fs::tryReadFile(tmp.path() / "missing").has_value());

    EXPECT_TRUE(fs::isSafeRelativePath("a/b.bin"));
    // Rejected in turn: empty, absolute, escaping upward, a bare parent, an empty component, a dot
    // component and a trailing slash.
    for (const char* bad : {"", "/etc/passwd", "a/../../b", "..", "a//b", "a/./b", "a/"})
        EXPECT_FALSE(fs::isSafeRelativePath(bad)) << bad;
    EXPECT_TRUE(fs::isWithin("/models", "/models/a/b"));
    EXPECT_TRUE(fs::isWithin("/models", "/models"));
    EXPECT_FALSE(fs::isWithin("/models", "/models/../etc"));
    // "/modelsX" shares the text prefix but is a sibling, not a child.
    EXPECT_FALSE(fs::isWithin("/models", "/modelsX"));
}

TEST(Files, ReadsEveryByteWhateverTheFileReportsAsItsSize) {
    fs::TemporaryDirectory dir;
    // Sizes around the read buffer's edges, binary content with zero bytes.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3} << 20}) {
        std::string bytes(size, '\0');
        // Each size gets different content, zero bytes included; for size 65536 the first byte is
        // 65536 % 251 = 25.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) % 251);
        const auto file = dir.path() / ("f" + std::to_string(size));
        fs::writeFile(file, bytes);
        EXPECT_EQ(fs::readFile(file), bytes) << size;
    }
    // A file under /proc reports size 0 and is read to its end all the same.
    const auto status = fs::readFile("/proc/self/status");
    EXPECT_NE(status.find("Pid:"), std::string::npos);
    EXPECT_EQ(status.back(), '\n');
    // errno is cleared first so the ENOENT check shows the value that tryReadFile itself left.
    errno = 0;
    EXPECT_FALSE(fs::tryReadFile(dir.path() / "missing"));
    EXPECT_EQ(errno, ENOENT);
}

TEST(Uuid, UpperCaseVersion4) {
    // Upper-case hex only, version digit 4, variant digit 8 to B.
    std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    auto a = makeUuidString(), b = makeUuidString();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_NE(a, b);
}

TEST(Clock, ManualClockAdvancesInsteadOfSleeping) {
    // The monotonic clock starts at 10 and the wall clock at 100. sleep(30) moves both to 40 and
    // 130, and sleep(-1) is recorded but moves neither (40, not 39).
    ManualClock clock(10.0, 100.0);
    clock.sleep(30.0);
    clock.sleep(-1.0);
    EXPECT_DOUBLE_EQ(clock.monotonicSeconds(), 40.0);
    EXPECT_DOUBLE_EQ(clock.wallSeconds(), 130.0);
    EXPECT_EQ(clock.sleeps(), (std::vector<double>{30.0, -1.0}));
    CancellationToken token;
    token.cancel();
    // A token that is already cancelled makes even a manual sleep throw.
    EXPECT_THROW(clock.sleep(1.0, &token), CancellationError);

    // Durations are in seconds, not in the clock's ticks.
    const double elapsed = secondsSince(std::chrono::steady_clock::now() - std::chrono::milliseconds(2500));
    EXPECT_GE(elapsed, 2.5);
    // The upper bound catches a result in milliseconds: 2500 would pass the lower check, but a
    // value in ticks would be far larger.
    EXPECT_LT(elapsed, 2.5e3);
}

TEST(Cancellation, SleepWakesOnCancelAndScopesAreInherited) {
    CancellationToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        token.cancel();
    });
    // The sleep ends about 20 ms in, when the other thread cancels, and not after 30 s.
    EXPECT_THROW(systemSleeper().sleep(30.0, &token), CancellationError);
    canceller.join();

    CancellationToken scoped;
    std::atomic<bool> sawCancel{false};
    {
        CancellationScope scope(scoped);
        scoped.cancel();
        // The pool task inherits the submitter's scope, so it sees the cancellation. After the
        // scope closes, this thread has no cancelled task.
        ThreadPool::shared().submit([&] { sawCancel = isCurrentTaskCancelled(); }).get();
    }
    EXPECT_TRUE(sawCancel);
    EXPECT_FALSE(isCurrentTaskCancelled());
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(CancellationError())));
    // Callers that log or forward the error show this text; it names the toolkit's own type.
    EXPECT_EQ(describe(CancellationError()),
              "The operation couldn\u2019t be completed. (platform::CancellationError error 1.)");
    EXPECT_EQ(CancellationError().domain(), "platform::CancellationError");
    EXPECT_FALSE(isCancellation(std::make_exception_ptr(Error("other"))));
    // isCancellation also looks through the underlying error that an Error wraps.
    EXPECT_TRUE(isCancellation(std::make_exception_ptr(Error("wrapped", "X", 1,
                                                             std::make_exception_ptr(CancellationError())))));
}

TEST(Channel, DeliversInOrderThenEndsOrFails) {
    Channel<int> ch;
    std::vector<TerminationReason> reasons;
    ch.onTermination([&](TerminationReason r) { reasons.push_back(r); });
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) ch.yield(i);
        ch.finish();
    });
    // collect blocks until the producer calls finish, so it returns all 100 values.
    auto all = ch.collect();
    producer.join();
    ASSERT_EQ(all.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(all[static_cast<size_t>(i)], i);
    // Yielding after finish is refused, and the handler ran once, with finished.
    EXPECT_FALSE(ch.yield(7));
    EXPECT_EQ(reasons, std::vector<TerminationReason>{TerminationReason::finished});

    Channel<int> failing;
    failing.yield(1);
    failing.finish(std::make_exception_ptr(Error("bad")));
    EXPECT_EQ(failing.next(), 1);
    // The failure is raised once, after the values buffered before it; later reads return nullopt.
    EXPECT_THROW(failing.next(), Error);
    EXPECT_EQ(failing.next(), std::nullopt);

    Channel<int> newest(Channel<int>::Buffering::bufferingNewest, 2);
    for (int i = 0; i < 5; ++i) newest.yield(i);
    newest.cancel();
    // Cancelling throws away buffered values, whereas finishing keeps them.
    EXPECT_EQ(newest.next(), std::nullopt);  // cancelled: buffer dropped
    Channel<int> newest2(Channel<int>::Buffering::bufferingNewest, 2);
    for (int i = 0; i < 5; ++i) newest2.yield(i);
    newest2.finish();
    // With capacity 2 and newest-first buffering, yields 0 to 4 keep only 3 and 4.
    EXPECT_EQ(newest2.collect(), (std::vector<int>{3, 4}));
}

TEST(ProcessInfo, ReadsThisProcessAndMachine) {
    auto mem = process::memoryFigures();
    ASSERT_TRUE(mem.has_value());
    EXPECT_GT(mem->residentBytes, 0u);
    EXPECT_GE(mem->peakResidentBytes, mem->residentBytes);
    // At least one processor must be reported whenever any is active.
    EXPECT_GE(process::processorCount(), process::activeProcessorCount() > 0 ? 1u : 0u);
    EXPECT_GT(process::physicalMemoryBytes(), 0u);
    EXPECT_FALSE(process::osVersionString().empty());
    EXPECT_EQ(process::formatByteCountBinary(0), "Zero KB");
    EXPECT_EQ(process::formatByteCountBinary(512), "512 bytes");
    EXPECT_EQ(process::formatByteCountBinary(24ull << 30), "24 GB");
    // 1536 << 10 is 1,572,864 bytes, which is 1.5 in binary megabytes.
    EXPECT_EQ(process::formatByteCountBinary(1536ull << 10), "1.5 MB");
}

TEST(ProcessInfo, PlatformLevelIsTheStandInsAndOverridesNest) {
    using V = process::OperatingSystemVersion;
    EXPECT_EQ(process::operatingSystemVersion(), (V{15, 0, 0}));
    {
        process::OperatingSystemVersionOverride older(V{14, 6, 1});
        EXPECT_FALSE(process::isOperatingSystemAtLeast(V{15, 0, 0}));
        EXPECT_TRUE(process::isOperatingSystemAtLeast(V{14, 6, 0}));
        {
            // The inner override replaces the outer one until it leaves scope; then 14 comes back,
            // and after the outer one, the base version.
            process::OperatingSystemVersionOverride newer(V{27, 0, 0});
            EXPECT_TRUE(process::isOperatingSystemAtLeast(V{26, 9, 9}));
        }
        EXPECT_EQ(process::operatingSystemVersion().major, 14);
    }
    EXPECT_TRUE(process::isOperatingSystemAtLeast(V{15, 0, 0}));
}
