/*
 * Keeps a process-wide registry of assertion records, keyed by hold id. Each Hold adds its records
 * under the registry's mutex when it is made and removes them when it is destroyed.
 * copyAssertionsByProcess gathers every live record, in the order the holds were made, under this
 * process's id.
 */
#include "Platform/desktop/PowerAssertions.hpp"

#include <unistd.h>

#include <mutex>

namespace platform::desktop::power {
namespace {

struct Registry {
    std::mutex lock;
    // Ids start at 1 and only grow, so two live holds never share a key and erase removes exactly
    // one entry.
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::vector<AssertionRecord>> holds;
};

Registry& registry() {
    static Registry* shared = new Registry;  // outlives holds released during exit
    return *shared;
}

}  // namespace

Hold::Hold(std::vector<AssertionRecord> records) {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    id_ = r.next++;
    r.holds.emplace(id_, std::move(records));
}

Hold::~Hold() {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    r.holds.erase(id_);
}

std::unique_ptr<Hold> createAssertion(const std::string& type, const std::string& name, long long level) {
    return std::unique_ptr<Hold>(new Hold({AssertionRecord{name, level, type}}));
}

std::unique_ptr<Hold> beginActivity(unsigned options, const std::string& reason) {
    std::vector<AssertionRecord> records;
    // Options with neither bit set still make a registered Hold, but that Hold lists nothing.
    if (options & userInitiated) records.push_back({reason, levelOn, preventUserIdleSystemSleep});
    if (options & idleDisplaySleepDisabled) records.push_back({reason, levelOn, preventUserIdleDisplaySleep});
    return std::unique_ptr<Hold>(new Hold(std::move(records)));
}

std::int32_t copyAssertionsByProcess(std::map<pid_t, std::vector<AssertionRecord>>& result) {
    result.clear();
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    std::vector<AssertionRecord> own;
    for (const auto& [id, records] : r.holds) own.insert(own.end(), records.begin(), records.end());
    // With no live records the result stays empty instead of holding an empty list for this
    // process.
    if (!own.empty()) result.emplace(::getpid(), std::move(own));
    return 0;
}

}  // namespace platform::desktop::power
