#pragma once
// The progress value every download and load operation of the toolkit reports.
#include <functional>
#include <string>
#include <variant>

namespace sonavex {

struct DownloadPhase {
    struct Listing {
        bool operator==(const Listing&) const = default;
    };
    struct Downloading {
        int completedFiles = 0;
        int totalFiles = 0;
        bool operator==(const Downloading&) const = default;
    };
    struct Compiling {
        std::string modelName;
        bool operator==(const Compiling&) const = default;
    };
    std::variant<Listing, Downloading, Compiling> value;

    static DownloadPhase listing() { return {Listing{}}; }
    static DownloadPhase downloading(int completedFiles, int totalFiles) { return {Downloading{completedFiles, totalFiles}}; }
    static DownloadPhase compiling(std::string modelName) { return {Compiling{std::move(modelName)}}; }
    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0;
    DownloadPhase phase;
    DownloadProgress(double fraction, DownloadPhase p) : fractionCompleted(fraction), phase(std::move(p)) {}
    bool operator==(const DownloadProgress&) const = default;
};

// Optional handler (empty std::function = absent); safe to call from any thread.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

}  // namespace sonavex
