#pragma once
// Counts a synthetic model kit's kernel calls per model stem and their total run time, so that tests can see how
// often and how long an engine runs its models.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace sonavex::testsupport {

class KernelCalls {
public:
    // Counts one call of `stem` at once, and its run time when the scope ends.
    class Scope {
    public:
        Scope(KernelCalls& calls, const std::string& stem);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        KernelCalls& calls_;
        std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    };

    int64_t count(const std::string& stem) const;
    int64_t nanoseconds() const { return nanoseconds_.load(); }
    void reset();

private:
    mutable std::mutex mutex_;
    std::map<std::string, int64_t> calls_;
    std::atomic<int64_t> nanoseconds_{0};
};

}  // namespace sonavex::testsupport
