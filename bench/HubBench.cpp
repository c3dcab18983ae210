// Downloads one 256 MiB file from the loopback hub with the hub's file downloader (partial file, validation, move into
// place) and with the curl command line tool, and prints how long ours takes relative to curl (goal: within 10%).
// BM_IncompleteFilesWithRecord: the completeness check of a model set of 8 items, 4 of them one folder down, with an
// ordinary download record (0) and with a 100 MB file at the record's path (1): the cost must stay flat, as the
// check runs at every load.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "Platform/system/Env.hpp"
#include "Platform/system/Files.hpp"
#include "Sonavex/hub/FileDownloader.hpp"
#include "Sonavex/hub/ModelCache.hpp"
#include "tests/support/hub/LoopbackHub.hpp"

namespace {

// 256 << 20 is 268,435,456 bytes. It is the size the downloader is told to expect, and both
// download benchmarks multiply their iteration count by it to report bytes processed.
constexpr int64_t kFileSize = 256ll << 20;
const std::string kRepo = "Tarnwell/bench-coreml";

// The two download benchmarks share this state. Members are destroyed in reverse order, so the
// REGISTRY_URL override is undone first, then the hub goes, and the temporary directory holding
// the served file is removed last.
struct Fixture {
    platform::fs::TemporaryDirectory temp{"sonavex-hub-bench"};
    sonavex::testing::LoopbackHub hub;
    std::unique_ptr<platform::env::ScopedEnv> registry;

    Fixture() {
        const auto source = temp.path() / "source.bin";
        std::FILE* f = std::fopen(source.c_str(), "wb");
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xff);
        // The loop writes 256 blocks of 1 MiB, so the file is exactly kFileSize bytes, because
        // kFileSize is a whole multiple of the block size.
        for (int64_t written = 0; written < kFileSize; written += static_cast<int64_t>(block.size()))
            std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
        hub.addFileFromDisk(kRepo, "weights.bin", source);
        // The override is created in the body rather than as a member initializer because it needs
        // the running hub's base URL.
        registry = std::make_unique<platform::env::ScopedEnv>("REGISTRY_URL", hub.baseURL());
    }
};

// The function-local static is built on its first call. A run filtered to
// BM_IncompleteFilesWithRecord therefore never writes the 256 MiB file.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_HubFileDownloader(benchmark::State& state) {
    auto& fx = fixture();
    const auto destination = fx.temp.path() / "ours" / "weights.bin";
    for (auto _ : state) {
        // Removing the folder means every iteration starts with nothing at the destination, so the
        // check below can require a fresh download each time.
        platform::fs::removeAll(destination.parent_path());
        auto outcome = sonavex::FileDownloader::ensure(sonavex::RemoteFile{"weights.bin", kFileSize}, kRepo,
                                                       destination, "main", false, sonavex::DownloadConfig::defaults(),
                                                       std::nullopt, {});
        // An errored run is ignored by RatioReporter, so no ratio is printed after a failed
        // download.
        if (outcome != sonavex::FileDownloader::Outcome::downloaded) state.SkipWithError("not downloaded");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_CurlCommand(benchmark::State& state) {
    auto& fx = fixture();
    const auto destination = fx.temp.path() / "curl.bin";
    const std::string command =
        "curl -s -f -o '" + destination.string() + "' '" + fx.hub.fileURL(kRepo, "weights.bin") + "'";
    // Probing before the loop turns a missing tool into one skipped benchmark, instead of one
    // failed shell call per iteration.
    if (std::system("curl --version > /dev/null 2>&1") != 0) {
        state.SkipWithError("the curl command is not installed");
        return;
    }
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_IncompleteFilesWithRecord(benchmark::State& state) {
    platform::fs::TemporaryDirectory temp{"sonavex-record-bench"};
    const auto folder = temp.path() / "repo";
    std::set<std::string> names;
    for (int i = 0; i < 8; ++i) {
        // This gives M0.bin to M3.bin at the top and sub/M4.bin to sub/M7.bin one folder down,
        // each holding one byte.
        const std::string name = (i < 4 ? "" : "sub/") + std::string("M") + std::to_string(i) + ".bin";
        platform::fs::createDirectories((folder / name).parent_path());
        platform::fs::writeFile(folder / name, "x");
        names.insert(name);
    }
    const auto record = folder / sonavex::ModelCache::downloadRecordName;
    // The record names only a file outside the set.
    platform::fs::writeFile(record, "other.bin\n");
    // resize_file pads the record with zero bytes up to 100,000,000 bytes, so only its first line
    // carries a name.
    if (state.range(0) == 1) std::filesystem::resize_file(record, 100'000'000);  // sparse
    size_t incomplete = 0;
    for (auto _ : state) {
        incomplete = sonavex::ModelCache::incompleteFiles(folder, names).size();
        benchmark::DoNotOptimize(incomplete);
    }
    // The count is reported so that both arguments can be seen to give the same answer.
    state.counters["incomplete"] = static_cast<double>(incomplete);
}
BENCHMARK(BM_IncompleteFilesWithRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(3);

// Real time is measured because curl runs as a child process, whose CPU time is not counted for
// this process. These options also produce the "/min_time:2.000/real_time" name suffix that main
// looks up.
BENCHMARK(BM_HubFileDownloader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Remembers the mean real time of each benchmark to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    // Each run's mean is its accumulated real time divided by its iterations, keyed by the full
    // run name.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs)
            if (r.iterations > 0 && !r.error_occurred)
                seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names must match the registration options exactly. Changing MinTime or UseRealTime
    // changes the names, the lookups then fail, and no ratio is printed.
    auto ours = reporter.seconds.find("BM_HubFileDownloader/min_time:2.000/real_time");
    auto curl = reporter.seconds.find("BM_CurlCommand/min_time:2.000/real_time");
    // The curl > 0 test keeps the division from being by zero.
    if (ours != reporter.seconds.end() && curl != reporter.seconds.end() && curl->second > 0)
        std::printf("ours / curl time for 256 MiB: %.3f (goal: at most 1.10)\n", ours->second / curl->second);
    benchmark::Shutdown();
    return 0;
}
