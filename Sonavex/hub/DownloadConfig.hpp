#pragma once
// The settings of a model download.
#include <cstdint>

namespace sonavex {

struct DownloadConfig {
    double timeout = 1800;              // seconds: the idle time-out of each file transfer's request
    int64_t minStallBytes = 1'048'576;  // least bytes per stall window; below it a transfer counts as stalled
    double stallWindow = 120;           // seconds: the stall watchdog's period
    int maxConcurrentFiles = 4;         // most transfers in flight in a sub-folder download

    // The watchdog is off when minStallBytes < 1 or stallWindow <= 0.
    static DownloadConfig defaults() { return {}; }
    bool operator==(const DownloadConfig&) const = default;
};

}  // namespace sonavex
