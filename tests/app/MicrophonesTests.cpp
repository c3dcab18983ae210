// Microphone snapshots, the preference, routing with its back-off, and the monitor's debounce and polling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorvaneRecorder/capture/Microphones.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "tests/support/capture/ManualLoop.hpp"
#include "tests/support/capture/ManualTimeouts.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ManualLoop;
using testing::ManualTimeouts;

// Builds a device in the field order id, uid, name, so expected lists stay short.
MicrophoneDevice device(std::uint32_t id, std::string uid, std::string name) { return {id, std::move(uid), std::move(name)}; }

// Reduces devices to their uids in the same order, so candidate orderings compare as plain
// strings.
std::vector<std::string> uids(const std::vector<MicrophoneDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.uid);
    return out;
}

// ---- snapshot ----

TEST(MicrophoneSnapshot, KeepsLiveInputsWithAUidAndNamesTheNameless) {
    // Only records 1 and 5 survive. Record 2 has its first flag false, record 3 its second flag
    // false, and record 4 has no uid. Record 5 has no name, so it is called "Microphone" and then
    // sorts ahead of "USB Mic".
    const std::vector<MicrophoneSourceRecord> records = {
        {1, "usb", "USB Mic", true, true},
        {2, "dead", "Unplugged", false, true},
        {3, "sink.monitor", "Monitor of Speakers", true, false},
        {4, std::nullopt, "No uid", true, true},
        {5, "anon", std::nullopt, true, true},
    };
    // The default id 5 is kept because device 5 is among the survivors.
    const auto snapshot = MicrophoneSnapshot::make(records, 5);
    // The order comes from the names, not from the records: "Microphone" sorts before "USB Mic",
    // so id 5 comes before id 1.
    EXPECT_EQ(snapshot.devices, (std::vector<MicrophoneDevice>{device(5, "anon", "Microphone"), device(1, "usb", "USB Mic")}));
    EXPECT_EQ(snapshot.defaultID, 5u);
}

// Numbers compare by value, so "Mic 2" comes before "Mic 10". Names that differ only in case or in
// leading zeros are not treated as equal: "a" precedes "A", and "Input 09" precedes "Input 9".
// Only identical names keep record order, for example "Headset" ids 1 then 3.
TEST(MicrophoneSnapshot, SortsByNameWithNumbersByValueAndKeepsOrderAmongEqualNames) {
    struct Case {
        std::vector<std::string> names;
        // Each id is the 1-based position of the name in `names`.
        std::vector<std::string> expected;  // as "name/id"
    };
    const std::vector<Case> cases = {
        {{"Mic 10", "Mic 2", "Mic 1"}, {"Mic 1/3", "Mic 2/2", "Mic 10/1"}},
        {{"b", "A", "a"}, {"a/3", "A/2", "b/1"}},
        {{"Headset", "Built-in", "Headset"}, {"Built-in/2", "Headset/1", "Headset/3"}},
        {{"Input 9", "Input 09", "Input 100"}, {"Input 09/2", "Input 9/1", "Input 100/3"}},
    };
    for (const auto& c : cases) {
        std::vector<MicrophoneSourceRecord> records;
        // Both flags are true and each uid is distinct, so every record survives. The default id 0
        // plays no part in the order.
        for (std::size_t i = 0; i < c.names.size(); ++i)
            records.push_back({static_cast<std::uint32_t>(i + 1), "uid" + std::to_string(i), c.names[i], true, true});
        std::vector<std::string> got;
        for (const auto& d : MicrophoneSnapshot::make(records, 0).devices) got.push_back(d.name + "/" + std::to_string(d.id));
        EXPECT_EQ(got, c.expected) << c.names.front();
    }
}

// The preferred device comes first when it is present and is not also the default, then the
// default device. A preference that matches nothing falls back to the default alone. If no device
// carries the default id, there are no candidates.
TEST(MicrophoneSnapshot, CandidatesArePreferredThenDefault) {
    const MicrophoneSnapshot snapshot{{device(7, "builtin", "Built-in"), device(9, "usb", "USB"), device(11, "bt", "Headset")}, 7};
    struct Case {
        const char* what;
        MicrophoneSnapshot snapshot;
        std::optional<std::string> preferred;
        std::vector<std::string> expected;
    };
    // The same uid appears under a new id. The preference matches by uid, so "usb" is still found.
    const MicrophoneSnapshot reconnected{{device(7, "builtin", "Built-in"), device(23, "usb", "USB")}, 7};
    const std::vector<Case> cases = {
        {"no preference", snapshot, std::nullopt, {"builtin"}},
        {"preferred and default", snapshot, "usb", {"usb", "builtin"}},
        {"preferred is the default", snapshot, "builtin", {"builtin"}},
        {"preferred missing", snapshot, "gone", {"builtin"}},
        {"reconnected with a new id", reconnected, "usb", {"usb", "builtin"}},
        {"default unknown", MicrophoneSnapshot{snapshot.devices, 0}, std::nullopt, {}},
        {"empty snapshot", MicrophoneSnapshot{}, "usb", {}},
    };
    for (const auto& c : cases) {
        MicrophonePreference preference;
        preference.uid = c.preferred;
        EXPECT_EQ(uids(c.snapshot.candidates(preference)), c.expected) << c.what;
    }
    MicrophonePreference usb;
    usb.uid = "usb";
    // The candidate carries the device's current id, 23, not the 9 it had before.
    EXPECT_EQ(reconnected.candidates(usb).front().id, 23u);
}

// ---- preference ----

TEST(MicrophonePreference, LoadsSavesAndRemovesBothKeys) {
    // With an empty store the uid is absent and the name falls back to "Preferred microphone".
    MemorySettings defaults;
    EXPECT_EQ(MicrophonePreference::load(defaults), (MicrophonePreference{std::nullopt, "Preferred microphone"}));

    defaults.setString("preferredMicrophoneUID", "usb");
    EXPECT_EQ(MicrophonePreference::load(defaults), (MicrophonePreference{"usb", "Preferred microphone"}));
    // A value under the name key that is not text is ignored, and the default name is used
    // instead.
    defaults.setInteger("preferredMicrophoneName", 3);  // not a text: the default name
    EXPECT_EQ(MicrophonePreference::load(defaults).name, "Preferred microphone");

    MicrophonePreference{"bt", "Headset"}.save(defaults);
    EXPECT_EQ(defaults.string("preferredMicrophoneUID"), "bt");
    EXPECT_EQ(defaults.string("preferredMicrophoneName"), "Headset");
    EXPECT_EQ(MicrophonePreference::load(defaults), (MicrophonePreference{"bt", "Headset"}));

    // Saving without a uid removes both keys, even though a name is given.
    MicrophonePreference{std::nullopt, "Headset"}.save(defaults);
    EXPECT_FALSE(defaults.contains("preferredMicrophoneUID"));
    EXPECT_FALSE(defaults.contains("preferredMicrophoneName"));
}

// ---- routing ----

TEST(MicrophoneRouting, BackOffDoublesFromFiveSecondsUpToAMinute) {
    // Each failure sets retryAfter[uid] to now plus a delay. The delay doubles 5, 10, 20, 40, and
    // the next step, 80, is capped at 60. The failure count stops rising at 5.
    MicrophoneRouting routing;
    const auto usb = device(9, "usb", "USB");
    const std::vector<double> expected = {5, 10, 20, 40, 60, 60};
    double now = 100;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        routing.failed(usb, now);
        EXPECT_DOUBLE_EQ(routing.retryAfter.at("usb") - now, expected[i]) << "failure " << i + 1;
        EXPECT_EQ(routing.failures.at("usb"), std::min<int>(static_cast<int>(i) + 1, 5));
        // The next failure is measured from the moment the device was allowed again.
        now = routing.retryAfter.at("usb");
    }
}

// Two failures at 100 put the retry at 110. Before then only "builtin" is offered. At exactly 110
// the boundary is inclusive, and "usb" returns ahead of "builtin" as the preferred device.
TEST(MicrophoneRouting, FailedDeviceWaitsItsTurnWhileTheOtherCandidateStays) {
    const MicrophoneSnapshot snapshot{{device(7, "builtin", "Built-in"), device(9, "usb", "USB")}, 7};
    const MicrophonePreference preference{"usb", "USB"};
    MicrophoneRouting routing;
    routing.failed(snapshot.devices[1], 100);
    routing.failed(snapshot.devices[1], 100);  // second failure: 10 s
    struct Case {
        double now;
        std::vector<std::string> expected;
    };
    for (const Case& c : std::vector<Case>{{100, {"builtin"}}, {109.999, {"builtin"}}, {110, {"usb", "builtin"}}})
        EXPECT_EQ(uids(routing.candidates(snapshot, preference, c.now)), c.expected) << c.now;

    // A reconnected device (new id, same uid) carries its back-off with it.
    const MicrophoneSnapshot reconnected{{device(7, "builtin", "Built-in"), device(31, "usb", "USB")}, 7};
    // The back-off is keyed by uid, so id 31 is still waiting at 105.
    EXPECT_EQ(uids(routing.candidates(reconnected, preference, 105)), (std::vector<std::string>{"builtin"}));
}

// ---- monitor ----

class FakeHardware final : public MicrophoneHardware {
public:
    // Holds the loop by reference, so the loop must outlive this object. Read times are stamped
    // with loop time.
    explicit FakeHardware(const ManualLoop& loop) : loop_(loop) {}

    // Stamps the read and takes the current gate under the lock, and signals `entered` at most
    // once. It then waits outside the lock, so unblock, notify and setSnapshot can still run while
    // the read hangs. The snapshot is taken after the wait, so a snapshot set meanwhile is the one
    // returned.
    MicrophoneSnapshot read() override {
        std::shared_future<void> gate;
        {
            std::lock_guard guard(mutex_);
            readTimes_.push_back(loop_.now());
            gate = gate_;
            if (entered_) entered_->set_value(), entered_.reset();
        }
        if (gate.valid()) gate.wait();
        std::lock_guard guard(mutex_);
        return snapshot_;
    }

    // A null token means the registration was refused. Accepted callbacks are never removed,
    // whatever happens to the token.
    std::shared_ptr<void> listen(Property property, std::function<void()> changed) override {
        std::lock_guard guard(mutex_);
        if (refuseListeners_) return nullptr;
        listeners_.emplace_back(property, std::move(changed));
        return std::make_shared<int>(0);
    }

    // Copies the matching callbacks under the lock and calls them after releasing it. A callback
    // that reaches back into listen or read would otherwise deadlock on the non-recursive mutex.
    void notify(Property property) {
        std::vector<std::function<void()>> targets;
        {
            std::lock_guard guard(mutex_);
            for (auto& [p, f] : listeners_)
                if (p == property) targets.push_back(f);
        }
        for (auto& f : targets) f();
    }

    // The next read blocks until the returned promise is fulfilled; `entered` is set when it starts.
    std::pair<std::shared_ptr<std::promise<void>>, std::future<void>> blockNextRead() {
        std::lock_guard guard(mutex_);
        auto release = std::make_shared<std::promise<void>>();
        gate_ = release->get_future().share();
        entered_.emplace();
        return {release, entered_->get_future()};
    }
    // Clears the gate, so later reads no longer wait. A read already waiting still needs its
    // promise.
    void unblock() {
        std::lock_guard guard(mutex_);
        gate_ = {};
    }

    std::vector<double> readTimes() {
        std::lock_guard guard(mutex_);
        return readTimes_;
    }
    std::size_t listenerCount() {
        std::lock_guard guard(mutex_);
        return listeners_.size();
    }
    void setSnapshot(MicrophoneSnapshot s) {
        std::lock_guard guard(mutex_);
        snapshot_ = std::move(s);
    }
    // Must be set before start, since listen is consulted when the monitor registers.
    bool refuseListeners_ = false;

private:
    const ManualLoop& loop_;
    std::mutex mutex_;
    // One device, "builtin", which is also the default.
    MicrophoneSnapshot snapshot_{{device(1, "builtin", "Built-in")}, 1};
    std::vector<double> readTimes_;
    std::vector<std::pair<Property, std::function<void()>>> listeners_;
    std::shared_future<void> gate_;
    std::optional<std::promise<void>> entered_;
};

// Members are initialised in declaration order: the loop exists before the hardware binds to it,
// and both exist before the monitor is made from them.
struct MonitorFixture {
    std::shared_ptr<ManualLoop> loop = std::make_shared<ManualLoop>();
    std::shared_ptr<FakeHardware> hardware = std::make_shared<FakeHardware>(*loop);
    std::shared_ptr<ManualTimeouts> timeouts = std::make_shared<ManualTimeouts>();
    std::shared_ptr<MicrophoneMonitor> monitor = MicrophoneMonitor::make({loop, hardware, timeouts});
    std::vector<std::pair<double, MicrophoneSnapshot>> published;

    // Each published snapshot is recorded together with the loop time at which it arrived.
    MonitorFixture() {
        monitor->refresh = [this](const MicrophoneSnapshot& s) { published.emplace_back(loop->now(), s); };
    }
    // Lets the read a timer started finish (its completion then posts to the loop).
    void settle() {
        // Queues a callback on the monitor's discovery and blocks until it runs. The promise lives
        // on this stack frame, so the wait must not end before set_value.
        std::promise<void> done;
        auto finished = done.get_future();
        monitor->discovery().cleanup([&done] { done.set_value(); });
        finished.wait();
    }
    // Runs settle as the loop moves time forward, so reads started by timers finish along the way.
    // A bare loop->advance, as in the hung-read test, does not wait for them.
    void advance(double seconds) { loop->advance(seconds, [this] { settle(); }); }
    // Start reads at once, settle lets that read finish, and drain runs its posted completion, so
    // a snapshot is published at t = 0.
    void startAndSettle() {
        monitor->start();
        settle();
        loop->drain();
    }
};

TEST(MicrophoneMonitor, StartRegistersBothListenersPollsAtOnceAndEveryTwoSeconds) {
    MonitorFixture f;
    f.startAndSettle();
    EXPECT_EQ(f.hardware->listenerCount(), 2u);
    f.advance(4.0);
    // One read at start, then one every 2 s: 0, 2, 4.
    EXPECT_EQ(f.hardware->readTimes(), (std::vector<double>{0, 2, 4}));
    ASSERT_EQ(f.published.size(), 3u);
    EXPECT_EQ(f.published[0].second.devices.front().uid, "builtin");

    // An unchanged generation, read count and listener count show that a second start is ignored.
    const int generation = f.monitor->generation();
    f.monitor->start();  // a second start changes nothing
    f.settle();
    EXPECT_EQ(f.monitor->generation(), generation);
    EXPECT_EQ(f.hardware->readTimes().size(), 3u);
    EXPECT_EQ(f.hardware->listenerCount(), 2u);
}

// Notifications arrive at 0.05, 0.10, …, 0.50. Each one pushes the debounce back, so only one read
// follows, 0.75 s after the last notification. The regular 2 s poll is not moved by them.
TEST(MicrophoneMonitor, BurstOfNotificationsGivesOnePollAfterTheLast) {
    MonitorFixture f;
    f.startAndSettle();
    // Ten notifications within 0.5 s, alternating between the two listeners.
    for (int i = 0; i < 10; ++i) {
        f.advance(0.05);
        f.hardware->notify(i % 2 ? MicrophoneHardware::Property::defaultInput : MicrophoneHardware::Property::deviceList);
    }
    // 0.5 + 1.5 brings loop time to 2.0.
    f.advance(1.5);  // to t = 2.0
    const std::vector<double> times = f.hardware->readTimes();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_DOUBLE_EQ(times[0], 0);
    EXPECT_NEAR(times[1], 0.5 + 0.75, 1e-9);  // debounced, 0.75 s after the last notification
    EXPECT_DOUBLE_EQ(times[2], 2.0);          // the regular poll
    EXPECT_EQ(f.published.size(), 3u);
}

TEST(MicrophoneMonitor, HungReadPublishesNothingAndLaterPollsAreSkippedUntilItReturns) {
    MonitorFixture f;
    auto [release, entered] = f.hardware->blockNextRead();
    f.monitor->start();
    // Ensures the first read is actually hanging before time moves.
    ASSERT_EQ(entered.wait_for(5s), std::future_status::ready);

    // Uses loop->advance without settle, because settle would wait on the blocked read.
    f.loop->advance(4.0);     // polls at 2 and 4 find the worker busy
    f.timeouts->advance(5.0); // the read is abandoned
    // Abandoning the read does not free the worker: the poll at 6, and the debounced poll at 6.75
    // that the notification below schedules, are both refused.
    f.loop->advance(2.0);     // and the poll at 6 is still refused
    f.hardware->notify(MicrophoneHardware::Property::deviceList);
    f.loop->advance(1.0);     // so is the debounced one
    EXPECT_EQ(f.hardware->readTimes(), (std::vector<double>{0}));
    EXPECT_TRUE(f.published.empty());

    // Clears the gate so later reads run straight through, then releases the hung read.
    f.hardware->unblock();
    release->set_value();
    f.settle();
    f.loop->drain();
    // The abandoned read's snapshot is dropped when its completion runs.
    EXPECT_TRUE(f.published.empty());  // its late snapshot is dropped

    // Loop time 7 → 8.
    f.advance(1.0);  // the poll at 8 reads again
    EXPECT_EQ(f.hardware->readTimes(), (std::vector<double>{0, 8}));
    ASSERT_EQ(f.published.size(), 1u);
    EXPECT_DOUBLE_EQ(f.published[0].first, 8);
}

// Without listeners the monitor still publishes at 0 and 2. The second publication is the empty
// snapshot set in between.
TEST(MicrophoneMonitor, RefusedListenersLeaveThePollingInPlace) {
    MonitorFixture f;
    f.hardware->refuseListeners_ = true;
    f.startAndSettle();
    EXPECT_EQ(f.hardware->listenerCount(), 0u);
    f.hardware->setSnapshot({});
    f.advance(2.0);
    ASSERT_EQ(f.published.size(), 2u);
    EXPECT_EQ(f.published[1].second, MicrophoneSnapshot{});
}

// The read's completion is posted but not yet run. After the monitor is released, draining runs
// that completion and it publishes nothing.
TEST(MicrophoneMonitor, NothingIsPublishedOnceTheMonitorIsGone) {
    MonitorFixture f;
    f.monitor->start();
    f.settle();
    auto loop = f.loop;
    f.monitor.reset();  // the completion already posted finds no monitor
    loop->drain();
    EXPECT_TRUE(f.published.empty());
}

}  // namespace
}  // namespace corvane
