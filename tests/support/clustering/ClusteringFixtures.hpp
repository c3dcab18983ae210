#pragma once
// Shared by the clustering tests and bench_clustering: generated inputs, raw binary number files and the Python
// peers in tests/diarization/peers (run with /usr/bin/python3).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonavex::testsupport {

// n x d doubles, row-major, uniform in [-1, 1) from a fixed seed: distinct distances almost surely, so the
// dendrogram has no ties (general position).
std::vector<double> randomPoints(std::size_t n, std::size_t d, uint64_t seed);

// n x n costs uniform in [0, maxCost].
std::vector<int64_t> randomCosts(std::size_t n, int64_t maxCost, uint64_t seed);

void writeRawDoubles(const std::filesystem::path& path, const std::vector<double>& values);
std::vector<double> readRawDoubles(const std::filesystem::path& path);
void writeRawInt64s(const std::filesystem::path& path, const std::vector<int64_t>& values);

struct PeerRun {
    int exitCode = -1;   // 0 ran; 3 a Python module is missing (output names it); anything else failed
    std::string output;  // standard output and error
};

// Runs tests/diarization/peers/<script> with the arguments (each quoted) under /usr/bin/python3. The source tree
// is the one this library was built from (compiled in), so tests and benchmarks find it from any folder.
PeerRun runPeer(const std::string& script, const std::vector<std::string>& arguments);

// True when /usr/bin/python3 can import the module.
bool havePythonModule(const std::string& module);

}  // namespace sonavex::testsupport
