/*
 * Counts calls per stem in a map guarded by the mutex, and adds elapsed steady-clock time to an
 * atomic total. A Scope counts its stem when it is constructed and adds its lifetime when it is
 * destroyed.
 */
#include "tests/support/KernelCalls.hpp"

namespace sonavex::testsupport {

KernelCalls::Scope::Scope(KernelCalls& calls, const std::string& stem) : calls_(calls) {
    std::lock_guard lock(calls_.mutex_);
    ++calls_.calls_[stem];
}

KernelCalls::Scope::~Scope() {
    // The total is atomic, so the destructor adds to it without taking the lock.
    calls_.nanoseconds_ +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
}

int64_t KernelCalls::count(const std::string& stem) const {
    std::lock_guard lock(mutex_);
    const auto it = calls_.find(stem);
    return it == calls_.end() ? 0 : it->second;
}

void KernelCalls::reset() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    nanoseconds_ = 0;
}

}  // namespace sonavex::testsupport
