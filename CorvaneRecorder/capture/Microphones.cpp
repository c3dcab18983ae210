/*
 * Turns the sound server's source list into a sorted snapshot of usable microphones, decides which
 * devices to try, and keeps that snapshot current. PulseHardware::read converts sources into
 * records that MicrophoneSnapshot::make filters and sorts; candidates puts the preferred device
 * before the default, and MicrophoneRouting drops devices still in a failure back-off.
 * MicrophoneMonitor::start must run once on the main thread: its listeners and repeating timer all
 * lead to poll, which reads on the discovery worker and passes the snapshot to refresh on the main
 * loop.
 */
#include "CorvaneRecorder/capture/Microphones.hpp"

#include <algorithm>
#include <cmath>

#include "CorvaneRecorder/settings/Settings.hpp"
#include "Platform/desktop/PulseAudio.hpp"
#include "Platform/text/Collation.hpp"

namespace corvane {

MicrophoneSnapshot MicrophoneSnapshot::make(const std::vector<MicrophoneSourceRecord>& records,
                                            std::uint32_t defaultID) {
    MicrophoneSnapshot snapshot;
    snapshot.defaultID = defaultID;
    for (const MicrophoneSourceRecord& r : records) {
        // A record survives only when it is alive, has input streams and has a uid; the PulseAudio
        // reader marks monitor sources as having no input streams.
        if (!r.alive || !r.hasInputStreams || !r.uid) continue;
        snapshot.devices.push_back({r.id, *r.uid, r.name ? *r.name : "Microphone"});
    }
    // Sorting follows filtering, so defaultID may name a dropped source; candidates then finds no
    // default.
    platform::text::localizedStandardSort(snapshot.devices,
                                          [](const MicrophoneDevice& d) -> const std::string& { return d.name; });
    return snapshot;
}

MicrophoneSnapshot MicrophoneSnapshot::read() { return MicrophoneHardware::pulseAudio()->read(); }

// Example: headset (id 10) and builtin (id 20) with default 20 and preferred uid "headset" give
// [headset, builtin]; with default 10 the result is only [headset]. The result holds at most two
// devices and may be empty.
std::vector<MicrophoneDevice> MicrophoneSnapshot::candidates(const MicrophonePreference& preference) const {
    std::vector<MicrophoneDevice> result;
    // A uid that matches no present device adds nothing, which leaves only the default.
    if (preference.uid) {
        auto preferred = std::find_if(devices.begin(), devices.end(),
                                      [&](const MicrophoneDevice& d) { return d.uid == *preference.uid; });
        if (preferred != devices.end()) result.push_back(*preferred);
    }
    auto fallback = std::find_if(devices.begin(), devices.end(), [&](const MicrophoneDevice& d) { return d.id == defaultID; });
    // Whole-device equality (id, uid and name) keeps a default that is also the preferred device
    // from being listed twice.
    if (fallback != devices.end() && std::find(result.begin(), result.end(), *fallback) == result.end())
        result.push_back(*fallback);
    return result;
}

MicrophonePreference MicrophonePreference::load(const Settings& defaults) {
    MicrophonePreference preference;
    preference.uid = defaults.string(uidKey);
    preference.name = defaults.string(nameKey).value_or(defaultName);
    return preference;
}

// Writing or removing the keys as a pair never leaves a name without its uid.
void MicrophonePreference::save(Settings& defaults) const {
    if (uid) {
        defaults.setString(uidKey, *uid);
        defaults.setString(nameKey, name);
    } else {
        defaults.remove(uidKey);
        defaults.remove(nameKey);
    }
}

// The wait is 5·2^(count−1) s capped at 60, with count capped at 5. That gives 5, 10, 20 and 40 s,
// then 60 s for the fifth and every later failure. A first failure at now = 100 sets retryAfter to
// 105.
void MicrophoneRouting::failed(const MicrophoneDevice& device, double now) {
    auto previous = failures.find(device.uid);
    const int count = std::min((previous == failures.end() ? 0 : previous->second) + 1, 5);
    failures[device.uid] = count;
    retryAfter[device.uid] = now + std::min(5.0 * std::ldexp(1.0, count - 1), 60.0);
}

void MicrophoneRouting::forget(const MicrophoneDevice& device) {
    failures.erase(device.uid);
    retryAfter.erase(device.uid);
}

std::vector<MicrophoneDevice> MicrophoneRouting::candidates(const MicrophoneSnapshot& snapshot,
                                                            const MicrophonePreference& preference, double now) const {
    std::vector<MicrophoneDevice> result;
    for (MicrophoneDevice& d : snapshot.candidates(preference)) {
        auto wait = retryAfter.find(d.uid);
        // The boundary counts as over: after a failure at 100, now = 104.9 excludes the device and
        // now = 105 includes it.
        if (wait == retryAfter.end() || !(wait->second > now)) result.push_back(std::move(d));
    }
    return result;
}

namespace {

// The sound server's sources as microphones: monitor sources (what a sink plays) are no inputs.
class PulseHardware final : public MicrophoneHardware {
public:
    MicrophoneSnapshot read() override {
        // No listing yields an empty snapshot with defaultID 0.
        auto listing = platform::desktop::PulseAudio::shared().listSources(4.0);
        if (!listing) return {};
        std::vector<MicrophoneSourceRecord> records;
        std::uint32_t defaultID = 0;
        for (const auto& s : listing->sources) {
            MicrophoneSourceRecord r;
            r.id = s.index;
            // Empty strings become absent fields. A source without a name is then dropped by make,
            // and one without a description shows as "Microphone".
            if (!s.name.empty()) r.uid = s.name;
            if (!s.description.empty()) r.name = s.description;
            r.alive = s.available;
            r.hasInputStreams = !s.monitor;
            records.push_back(std::move(r));
            // The default is matched by source name, the same text used as the uid; with no match
            // defaultID stays 0.
            if (listing->defaultSource && s.name == *listing->defaultSource) defaultID = s.index;
        }
        return MicrophoneSnapshot::make(records, defaultID);
    }

    std::shared_ptr<void> listen(Property property, std::function<void()> changed) override {
        using Event = platform::desktop::PulseAudio::Event;
        return platform::desktop::PulseAudio::shared().subscribe(
            property == Property::deviceList ? Event::sources : Event::server, std::move(changed));
    }
};

}  // namespace

std::shared_ptr<MicrophoneHardware> MicrophoneHardware::pulseAudio() {
    static const std::shared_ptr<MicrophoneHardware> hardware = std::make_shared<PulseHardware>();
    return hardware;
}

// discovery_ reads environment_.timeouts here, after environment_ has already been moved in,
// because environment_ is declared before discovery_.
MicrophoneMonitor::MicrophoneMonitor(Environment environment)
    : environment_(std::move(environment)),
      discovery_("corvane.microphone-discovery",
                 environment_.timeouts ? environment_.timeouts : platform::TimerQueue::shared()) {
    if (!environment_.mainLoop) environment_.mainLoop = MainLoop::application();
    if (!environment_.hardware) environment_.hardware = MicrophoneHardware::pulseAudio();
}

std::shared_ptr<MicrophoneMonitor> MicrophoneMonitor::make(Environment environment) {
    // The private constructor rules out std::make_shared, and the shared owner is what
    // weak_from_this relies on.
    return std::shared_ptr<MicrophoneMonitor>(new MicrophoneMonitor(std::move(environment)));
}

MicrophoneMonitor::~MicrophoneMonitor() {
    listeners_.clear();
    if (pending_) pending_->invalidate();
    if (timer_) timer_->invalidate();
}

void MicrophoneMonitor::start() {
    if (timer_) return;
    ++generation_;
    const std::weak_ptr<MicrophoneMonitor> weak = weak_from_this();
    const std::shared_ptr<MainLoop> loop = environment_.mainLoop;
    for (auto property : {MicrophoneHardware::Property::deviceList, MicrophoneHardware::Property::defaultInput}) {
        // The callback may arrive on any thread, so it only posts. The weak pointer keeps a late
        // event from touching a destroyed monitor.
        auto token = environment_.hardware->listen(property, [weak, loop] {
            loop->post([weak] {
                if (auto self = weak.lock()) self->scheduleRefresh();
            });
        });
        if (token) listeners_.emplace_back(property, std::move(token));
    }
    timer_ = loop->repeating(pollInterval, [weak, loop] {
        loop->post([weak] {
            if (auto self = weak.lock()) self->poll();
        });
    });
    poll();
}

void MicrophoneMonitor::scheduleRefresh() {
    // Replacing the pending single shot is the debounce: events at 0, 0.3 and 0.6 s give one poll
    // at 1.35 s.
    if (pending_) pending_->invalidate();
    const std::weak_ptr<MicrophoneMonitor> weak = weak_from_this();
    pending_ = environment_.mainLoop->singleShot(debounce, [weak] {
        if (auto self = weak.lock()) self->poll();
    });
}

void MicrophoneMonitor::poll() {
    const int generation = generation_;
    const std::weak_ptr<MicrophoneMonitor> weak = weak_from_this();
    const std::shared_ptr<MainLoop> loop = environment_.mainLoop;
    const std::shared_ptr<MicrophoneHardware> hardware = environment_.hardware;
    // A refused submission (an earlier read still running) skips this poll.
    discovery_.submit<MicrophoneSnapshot>(
        readTimeout, [hardware] { return hardware->read(); },
        [weak, loop, generation](std::optional<MicrophoneSnapshot> snapshot) {
            if (!snapshot) return;  // timed out: publish nothing
            loop->post([weak, generation, snapshot = std::move(*snapshot)] {
                auto self = weak.lock();
                // The snapshot is dropped when the monitor is gone, not started, from an older
                // generation, or has no refresh set.
                if (!self || !self->timer_ || self->generation_ != generation || !self->refresh) return;
                // refresh is copied so the callback may reassign self->refresh without destroying
                // the function that is running.
                auto refresh = self->refresh;
                refresh(snapshot);
            });
        });
}

}  // namespace corvane
