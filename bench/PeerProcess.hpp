#pragma once
// Runs a peer program (a timed numpy or sox recipe) through the shell and reads the number it prints on its first
// line: the peer's own best time in seconds. -1 when the program cannot start, prints nothing or fails.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace sonavex::bench {

inline double runSeconds(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char line[256] = {0};
    const bool got = fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    return got && status == 0 ? std::atof(line) : -1;
}

// Every timed run of one side of a comparison; ratios are taken between medians, which a noisy machine moves
// less than single runs or minima.
struct RunTimes {
    std::vector<double> seconds;
    void add(double value) { seconds.push_back(value); }
    bool empty() const { return seconds.empty(); }
    double median() const {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        return n == 0 ? 0.0 : n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    }
};

}  // namespace sonavex::bench
