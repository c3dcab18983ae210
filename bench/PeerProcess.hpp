#pragma once
// Runs a peer program (a timed numpy or sox recipe) through the shell and reads the number it prints on its first
// line: the peer's own best time in seconds. -1 when the program cannot start, prints nothing or fails.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace sonavex::bench {

inline double runSeconds(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char line[256] = {0};
    const bool got = fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    return got && status == 0 ? std::atof(line) : -1;
}

}  // namespace sonavex::bench
