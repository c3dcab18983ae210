/*
 * Generates seeded random inputs and stores number arrays as raw binary files in native byte order
 * with no header. It also runs Python peer scripts through the shell, capturing their merged
 * output and exit code. Writes and reads pair up by element type, so a file written by
 * writeRawDoubles reads back with readRawDoubles.
 */
#include "tests/support/clustering/ClusteringFixtures.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace sonavex::testsupport {

// The same seed always yields the same points; values are row-major, n rows of d.
std::vector<double> randomPoints(std::size_t n, std::size_t d, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> points(n * d);
    for (double& value : points) value = uniform(random);
    return points;
}

std::vector<int64_t> randomCosts(std::size_t n, int64_t maxCost, uint64_t seed) {
    std::mt19937_64 random(seed);
    // Both bounds are inclusive, so costs range over 0 to maxCost.
    std::uniform_int_distribution<int64_t> uniform(0, maxCost);
    std::vector<int64_t> costs(n * n);
    for (int64_t& value : costs) value = uniform(random);
    return costs;
}

namespace {
// Throws if the file cannot be opened or the write fails, leaving any partial file in place.
template <typename T>
void writeRaw(const std::filesystem::path& path, const std::vector<T>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    // Each embedded quote becomes '\'' (close, escaped quote, reopen), so "it's" becomes
    // 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
}  // namespace

void writeRawDoubles(const std::filesystem::path& path, const std::vector<double>& values) { writeRaw(path, values); }
void writeRawInt64s(const std::filesystem::path& path, const std::vector<int64_t>& values) { writeRaw(path, values); }

std::vector<double> readRawDoubles(const std::filesystem::path& path) {
    // Opening at the end gives the file size directly. Trailing bytes short of a whole double are
    // dropped, and an empty file gives an empty vector.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    const auto bytes = static_cast<std::size_t>(in.tellg());
    std::vector<double> values(bytes / sizeof(double));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
    return values;
}

PeerRun runPeer(const std::string& script, const std::vector<std::string>& arguments) {
    const std::filesystem::path path = std::filesystem::path(SONAVEX_PEER_SOURCE_DIR) / "tests/diarization/peers" / script;
    std::string command = "/usr/bin/python3 " + quoted(path.string());
    for (const auto& argument : arguments) command += " " + quoted(argument);
    PeerRun run;
    // Standard error is redirected into the pipe, so output interleaves both streams.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    // If the shell cannot be started, the result keeps exitCode −1 and empty output.
    if (!pipe) return run;
    char chunk[4096];
    std::size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.output.append(chunk, count);
    const int status = pclose(pipe);
    // A peer killed by a signal reports −1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool havePythonModule(const std::string& module) {
    // Any output from the import is discarded; only the exit status matters.
    const std::string command = "/usr/bin/python3 -c 'import " + module + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

}  // namespace sonavex::testsupport
