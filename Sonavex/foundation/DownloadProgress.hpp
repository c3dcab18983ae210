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
    // Another process is downloading or loading into the same folder; the operation waits until it is done. Reported
    // once, when the wait begins, so that a person does not watch a silent operation for as long as the other takes.
    struct Waiting {
        bool operator==(const Waiting&) const = default;
    };
    std::variant<Listing, Downloading, Compiling, Waiting> value;

    static DownloadPhase listing() { return {Listing{}}; }
    static DownloadPhase downloading(int completedFiles, int totalFiles) { return {Downloading{completedFiles, totalFiles}}; }
    static DownloadPhase compiling(std::string modelName) { return {Compiling{std::move(modelName)}}; }
    static DownloadPhase waiting() { return {Waiting{}}; }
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
