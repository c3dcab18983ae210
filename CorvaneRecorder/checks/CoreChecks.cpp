// The core checks and their runner. Everything lives in this one file on purpose: a failure names its line as
// "CorvaneRecorder/CoreChecks:<line>", which must point at exactly one place.
#include "CorvaneRecorder/checks/CoreChecks.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QString>

#include <nlohmann/json.hpp>

#include "CorvaneRecorder/capture/AudioHardwareWorker.hpp"
#include "CorvaneRecorder/capture/Capture.hpp"
#include "CorvaneRecorder/capture/MicrophoneInput.hpp"
#include "CorvaneRecorder/capture/Microphones.hpp"
#include "CorvaneRecorder/controller/MeetingPhases.hpp"
#include "CorvaneRecorder/controller/ShortcutKeys.hpp"
#include "CorvaneRecorder/core/Core.hpp"
#include "CorvaneRecorder/core/Storage.hpp"
#include "CorvaneRecorder/host/InstanceLock.hpp"
#include "CorvaneRecorder/host/MainLoop.hpp"
#include "CorvaneRecorder/screenshots/ScreenshotEncoding.hpp"
#include "CorvaneRecorder/settings/Settings.hpp"
#include "CorvaneRecorder/speech/FrontierAlignment.hpp"
#include "CorvaneRecorder/speech/Speech.hpp"
#include "CorvaneRecorder/ui/common/Style.hpp"
#include "CorvaneRecorder/ui/panels/RecapNavigation.hpp"
#include "Platform/audio/AudioPcmBuffer.hpp"
#include "Platform/audio/SampleBuffer.hpp"
#include "Platform/desktop/Application.hpp"
#include "Platform/desktop/ListeningActivity.hpp"
#include "Platform/desktop/MainThread.hpp"
#include "Platform/desktop/PowerAssertions.hpp"
#include "Platform/system/Clock.hpp"
#include "Platform/system/Env.hpp"
#include "Platform/system/Error.hpp"
#include "Platform/system/Files.hpp"
#include "Platform/system/Uuid.hpp"
#include "Sonavex/hub/ModelHub.hpp"

namespace corvane::CoreChecks {

using platform::audio::AudioFormat;
using platform::audio::AudioPcmBuffer;
using platform::audio::CommonFormat;
using platform::audio::MediaTime;
using platform::audio::SampleBuffer;

namespace {

// The check the runner is in; named on standard error when an assertion fails.
std::atomic<const char*> currentCheck{"core checks"};

// Writes straight to the standard error descriptor, looping over partial writes and giving up on
// an error or a zero-byte write. Nothing sits in a stdio buffer, which the _exit in fail would
// never flush.
void writeError(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Ends the process at once: no event, no clean-up, no exit handlers.
[[noreturn]] void fail(int line, const std::string& detail = {}) {
    // The message reads "Core check failed: <check> (CorvaneRecorder/CoreChecks:<line>)". When a
    // detail is given, such as the failed condition's text, ": <detail>" is appended.
    std::string message = std::string("Core check failed: ") + currentCheck.load() + " (CorvaneRecorder/CoreChecks:" +
                          std::to_string(line) + ")";
    if (!detail.empty()) message += ": " + detail;
    writeError(message + "\n");
    ::_exit(70);
}

// Must be called from inside a catch handler, because the bare throw re-raises the active
// exception so it can be described. With no exception active, the language calls std::terminate.
[[noreturn]] void failThrown(int line) {
    std::string description = "unknown error";
    try {
        throw;
    } catch (const std::exception& error) {
        // Prefers the platform's description and falls back to what() only when that description
        // is empty. An exception not derived from std::exception keeps "unknown error".
        description = platform::describe(std::current_exception());
        if (description.empty()) description = error.what();
    } catch (...) {
    }
    fail(line, "error thrown: " + description);
}

// Runs `body`; a thrown error ends the process naming it and the line.
template <class Body>
auto must(int line, Body&& body) -> decltype(body()) {
    // failThrown never returns, so no value is needed after the handler; body's result, whether a
    // reference or void, passes straight through.
    try {
        return body();
    } catch (...) {
        failThrown(line);
    }
}

}  // namespace

// The do/while makes the macro one statement, so it is safe after an unbraced if. The stringised
// condition becomes the failure detail.
#define CHECK_THAT(condition)                                                     \
    do {                                                                          \
        if (!(condition)) ::corvane::CoreChecks::fail(__LINE__, #condition);      \
    } while (false)
// The lambda captures by reference and returns decltype(auto). MUST therefore works for void calls
// and keeps references, and a throw anywhere in the expression fails with the caller's line.
#define MUST(expression) ::corvane::CoreChecks::must(__LINE__, [&]() -> decltype(auto) { return expression; })
// An operation that must throw; the error itself is discarded.
#define MUST_THROW(statement)                                                     \
    do {                                                                          \
        bool threw_ = false;                                                      \
        try {                                                                     \
            statement;                                                            \
        } catch (...) {                                                           \
            threw_ = true;                                                        \
        }                                                                         \
        if (!threw_) ::corvane::CoreChecks::fail(__LINE__, "expected an error: " #statement); \
    } while (false)

// A mutex guards the count because counters are shared between worker callbacks and main-thread
// work. Reaching the maximum fails the run instead of wrapping.
void CheckCounter::increment() {
    std::lock_guard guard(lock_);
    if (count_ == std::numeric_limits<std::int64_t>::max()) fail(__LINE__, "counter overflow");
    ++count_;
}

std::int64_t CheckCounter::value() const {
    std::lock_guard guard(lock_);
    return count_;
}

// Builds one tenth of a second of constant non-zero audio (rate / 10 frames, so 4800 at 48 kHz) in
// the requested layout. It is stamped with presentation time `at`, in nanoseconds over a 1e9
// timescale. A format that cannot be made fails the check; a bad time or a failed buffer step
// throws invalidAudio.
std::shared_ptr<SampleBuffer> microphonePacket(double rate, std::uint32_t channels, bool interleaved,
                                               CommonFormat commonFormat, double at) {
    const auto format = AudioFormat::make(commonFormat, rate, channels, interleaved);
    CHECK_THAT(format.has_value());
    const double frames = rate / 10;
    CHECK_THAT(frames >= 0 && frames <= static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
    const auto frameCount = static_cast<std::uint32_t>(frames);
    const auto pcm = AudioPcmBuffer::make(*format, frameCount);
    CHECK_THAT(pcm != nullptr);
    pcm->setFrameLength(frameCount);
    // Every buffer is filled across its whole byte capacity: one buffer when interleaved, one per
    // channel otherwise. memcpy writes each sample without alignment or aliasing concerns.
    for (std::uint32_t b = 0; b < pcm->bufferCount(); ++b) {
        std::byte* bytes = pcm->bufferData(b);
        if (commonFormat == CommonFormat::pcmInt16) {
            const std::int16_t value = 6553;
            for (std::size_t i = 0; i < pcm->bufferByteCapacity() / 2; ++i) std::memcpy(bytes + 2 * i, &value, 2);
        } else {
            const float value = 0.2f;
            for (std::size_t i = 0; i < pcm->bufferByteCapacity() / 4; ++i) std::memcpy(bytes + 4 * i, &value, 4);
        }
    }
    const platform::audio::FormatDescription description{platform::audio::MediaType::audio,
                                                         format->streamDescription()};
    // The range test comes before the cast because converting a non-finite or out-of-range double
    // to std::int64_t is undefined; 9.0e18 stays below the int64 maximum of about 9.22e18.
    const double nanoseconds = std::round(at * 1e9);
    if (!std::isfinite(nanoseconds) || std::fabs(nanoseconds) > 9.0e18)
        throw CorvaneError::invalidAudio("presentation time out of range");
    std::shared_ptr<SampleBuffer> sampleBuffer;
    // The three steps short-circuit: the first status that is not ok skips the rest and throws.
    if (SampleBuffer::createAudio(description, frameCount,
                                  MediaTime::make(static_cast<std::int64_t>(nanoseconds), 1000000000),
                                  sampleBuffer) != SampleBuffer::statusOk ||
        sampleBuffer->attachPcmData(*pcm) != SampleBuffer::statusOk ||
        sampleBuffer->makeDataReady() != SampleBuffer::statusOk)
        throw CorvaneError::invalidAudio("the sample buffer could not be built");
    return sampleBuffer;
}

namespace {

std::vector<float> filled(std::size_t count, float value) { return std::vector<float>(count, value); }
// One second of audio: in these checks a window made of a single block spans one time unit, so
// 16000 samples are one second.
std::vector<float> block(float value) { return filled(16000, value); }

// Calls take(final) until it gives nothing.
std::vector<AudioWindow> drain(RollingAudio& audio, bool final) {
    // take(false) may hold back a tail, while take(true) flushes it, so drain(audio, true) empties
    // the buffer.
    std::vector<AudioWindow> windows;
    while (auto window = audio.take(final)) windows.push_back(std::move(*window));
    return windows;
}

// A unique name under the storage root's tmp folder; nothing is created on disk.
std::filesystem::path scratchPath(const std::string& prefix) {
    return storageURL() / "tmp" / (prefix + platform::makeUuidString());
}

// Runs `start` on the main thread and waits here, on the runner's worker, until the continuation chain it begins
// calls `done`. The main thread keeps serving its loop meanwhile. A chain that never finishes fails the check.
using Done = std::function<void()>;
void onMainThread(int line, std::function<void(Done)> start) {
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> future = finished->get_future();
    // The promise is shared so the done callback can outlive this frame. done must be called
    // exactly once, since a second set_value throws std::future_error.
    const bool posted = platform::desktop::post([start = std::move(start), finished] {
        start([finished] { finished->set_value(); });
    });
    // post returns false once the main thread no longer accepts work.
    if (!posted) fail(line, "the main thread is gone");
    // The 60 s bound covers the whole continuation chain, not just its first step.
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) fail(line, "never finished");
}

}  // namespace

namespace {

// The sorted assertion types this process holds for the listening activity at level "on".
std::vector<std::string> assertions() {
    std::map<pid_t, std::vector<platform::desktop::power::AssertionRecord>> byProcess;
    // copyAssertionsByProcess returns 0 on success; any other result fails the check.
    CHECK_THAT(platform::desktop::power::copyAssertionsByProcess(byProcess) == 0);
    std::vector<std::string> types;
    const auto own = byProcess.find(::getpid());
    // A process holding no assertions has no entry, which counts as an empty listing.
    if (own == byProcess.end()) return types;
    // Keeps only this process's assertions whose name contains ListeningActivity::kReason, at
    // level on and with a type. Sorting makes the comparison independent of listing order.
    for (const auto& record : own->second)
        if (record.name.find(ListeningActivity::kReason) != std::string::npos &&
            record.level == platform::desktop::power::levelOn && !record.type.empty())
            types.push_back(record.type);
    std::sort(types.begin(), types.end());
    return types;
}

// Waits up to 2 s (uptime, polled every 0.02 s) until the listing equals `expected`.
void expectAssertions(int line, std::vector<std::string> expected) {
    // expected is sorted the same way, so the order given by the caller does not matter.
    std::sort(expected.begin(), expected.end());
    const platform::Clock& uptime = platform::systemClock();
    const double deadline = uptime.monotonicSeconds() + 2;
    while (uptime.monotonicSeconds() < deadline) {
        if (assertions() == expected) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last read after the deadline, so a change landing at the very end still passes.
    if (assertions() != expected) fail(line, "the held power assertions differ from the expected ones");
}

}  // namespace

// For each phase that ends listening, starting must hold exactly the three types and a repeated
// listening update must add no duplicate. The release phase must then drop them all, and end must
// be harmless afterwards. Each round begins from an empty listing, so anything left over from a
// previous round would show.
void testListeningPreventsIdleSleepAndReleasesAssertions() {
    const std::vector<std::string> held = {platform::desktop::power::preventUserIdleSystemSleep,
                                           platform::desktop::power::preventUserIdleDisplaySleep,
                                           platform::desktop::power::preventSystemSleep};
    auto activity = std::make_unique<ListeningActivity>(platform::desktop::dbusAwakeServices());
    expectAssertions(__LINE__, {});
    for (Phase release : {Phase::finishing, Phase::cancelling, Phase::idle, Phase::blocked, Phase::complete}) {
        activity->update(Phase::starting);
        expectAssertions(__LINE__, held);
        activity->update(Phase::listening);
        activity->update(Phase::listening);
        expectAssertions(__LINE__, held);  // a repeated update adds no second activity
        activity->update(release);
        expectAssertions(__LINE__, {});
        activity->end();
        expectAssertions(__LINE__, {});  // ending twice is harmless
    }
    activity->update(Phase::listening);
    expectAssertions(__LINE__, held);
    activity.reset();  // releasing the object ends everything
    expectAssertions(__LINE__, {});
}

namespace {

constexpr int keypadPlus = shortcutkeys::keyKeypadPlus, keyM = shortcutkeys::keyM, keyR = shortcutkeys::keyR,
              keySpace = shortcutkeys::keySpace;
// The main keyboard's "=/+" key: a plus that is not the keypad's.
constexpr int mainPlus = 24;
constexpr std::uint64_t fn = shortcutkeys::function, shift = shortcutkeys::shift, control = shortcutkeys::control,
                        option = shortcutkeys::option, command = shortcutkeys::command;

// The controller's key-event decision: does this event start or stop a meeting?
bool keyEvent(KeypadLatch& latch, int key, bool down, bool repeated, std::uint64_t flags, MeetingShortcut shortcut) {
    // Only Action::fire counts. Every other outcome, such as a press that is only latched, reads
    // as false.
    return shortcutkeys::apply(latch, shortcut, key, down, repeated, flags) == shortcutkeys::Action::fire;
}

bool pressed(KeypadLatch& latch, int key, std::uint64_t flags, MeetingShortcut shortcut, bool repeated = false) {
    return keyEvent(latch, key, true, repeated, flags, shortcut);
}
// The release's result is ignored; only its effect on the latch matters.
void released(KeypadLatch& latch, int key, MeetingShortcut shortcut) { keyEvent(latch, key, false, false, 0, shortcut); }
bool holds(const KeypadLatch& latch, int key) { return latch.held.count(key) > 0; }

}  // namespace

// Under the fnSpace shortcut, keypad plus with no modifiers fires. An auto-repeat never fires or
// changes the held set, and a release makes the next press fresh again. The main keyboard's plus
// with Shift neither fires nor is latched.
void testKeypadLatchRejectsOrdinaryPlusAndRepeats() {
    const MeetingShortcut shortcut = MeetingShortcut::fnSpace;
    {
        KeypadLatch latch;
        CHECK_THAT(pressed(latch, keypadPlus, 0, shortcut));
    }
    {
        KeypadLatch latch;
        CHECK_THAT(pressed(latch, keypadPlus, 0, shortcut));
        for (int i = 0; i < 100; ++i) {
            // The held set is copied so each of the 100 repeats can be shown to leave it
            // unchanged.
            const std::set<int> before = latch.held;
            CHECK_THAT(!pressed(latch, keypadPlus, 0, shortcut, true));
            CHECK_THAT(latch.held == before);
        }
        released(latch, keypadPlus, shortcut);
        CHECK_THAT(!holds(latch, keypadPlus));
        CHECK_THAT(pressed(latch, keypadPlus, 0, shortcut));
    }
    {
        KeypadLatch latch;
        CHECK_THAT(!pressed(latch, mainPlus, shift, shortcut));
        CHECK_THAT(latch.held.empty());
    }
}

// Modifier sets judged by the rule alone: step 1 ends with Control+Option+Command under Control+Option+M (rejected),
// step 2 presses M with Shift+Control+Option under Control+Option+M (rejected), step 4 presses R with Control+Option
// under Control+Option+R (accepted).
void testLaptopShortcutRequiresExactModifiersAndFreshPress() {
    const MeetingShortcut m = MeetingShortcut::controlOptionM;
    {
        KeypadLatch latch;
        // A fresh M with exactly Control+Option fires and latches M.
        CHECK_THAT(pressed(latch, keyM, control | option, m));
        CHECK_THAT(holds(latch, keyM));
        // While M is still held, a second press that is not a repeat does not fire.
        CHECK_THAT(!pressed(latch, keyM, control | option, m));
        released(latch, keyM, m);
        CHECK_THAT(!holds(latch, keyM));
        CHECK_THAT(pressed(latch, keyM, control | option, m));
        for (int i = 0; i < 100; ++i) CHECK_THAT(!pressed(latch, keyM, control | option, m, true));
        released(latch, keyM, m);
        // Adding Command to the modifiers is refused even for a fresh press.
        CHECK_THAT(!pressed(latch, keyM, control | option | command, m));
    }
    {
        KeypadLatch latch;
        CHECK_THAT(!pressed(latch, keyM, shift | control | option, m));
    }
    {
        KeypadLatch latch;
        // The result is ignored; this only leaves M held.
        pressed(latch, keyM, control | option, m);
        CHECK_THAT(!holds(latch, keypadPlus));
        CHECK_THAT(pressed(latch, keypadPlus, 0, m));  // holding M does not block keypad plus
    }
    {
        KeypadLatch latch;
        // The same rule holds for the R shortcut.
        CHECK_THAT(pressed(latch, keyR, control | option, MeetingShortcut::controlOptionR));
    }
}

// The six single presses of Space: Fn alone is accepted; no modifier, and Fn with Shift, Control, Option or Command,
// are rejected. Every press enters the latch whatever its outcome.
void testFnSpaceRequiresExactModifiersAndFreshPress() {
    const MeetingShortcut shortcut = MeetingShortcut::fnSpace;
    {
        KeypadLatch latch;
        CHECK_THAT(pressed(latch, keySpace, fn, shortcut));
        CHECK_THAT(holds(latch, keySpace));
        CHECK_THAT(!pressed(latch, keySpace, fn, shortcut));
        released(latch, keySpace, shortcut);
        CHECK_THAT(!holds(latch, keySpace));
        CHECK_THAT(pressed(latch, keySpace, fn, shortcut));
        for (int i = 0; i < 100; ++i) CHECK_THAT(!pressed(latch, keySpace, fn, shortcut, true));
        released(latch, keySpace, shortcut);
        CHECK_THAT(!holds(latch, keySpace));
        CHECK_THAT(pressed(latch, keySpace, fn, shortcut));
    }
    const struct {
        std::uint64_t flags;
        bool accepted;
    } presses[] = {{fn, true}, {0, false}, {fn | shift, false}, {fn | control, false}, {fn | option, false},
                   {fn | command, false}};
    for (const auto& press : presses) {
        KeypadLatch latch;
        CHECK_THAT(pressed(latch, keySpace, press.flags, shortcut) == press.accepted);
        // The key is latched whether or not the press was accepted.
        CHECK_THAT(holds(latch, keySpace));
    }
    {
        KeypadLatch latch;
        // M with Fn is not the Space shortcut; keypad plus still fires afterwards.
        CHECK_THAT(!pressed(latch, keyM, fn, shortcut));
        CHECK_THAT(!holds(latch, keypadPlus));
        CHECK_THAT(pressed(latch, keypadPlus, 0, shortcut));
    }
}

// Encodes a 1920×1080 text canvas and a noise canvas. The compact text image must be smaller than
// a full-size reference JPEG at quality 0.85, at most 200000 bytes, and between 1280 and 1920
// pixels wide. The noise image must still fit in 200000 bytes, and its width below 1920 shows that
// it needed scaling.
void testScreenshotEncodingPreservesTextAndBoundsDetailedImages() {
    QImage canvas(1920, 1080, QImage::Format_RGBA8888);
    CHECK_THAT(!canvas.isNull());
    {
        QPainter painter(&canvas);
        CHECK_THAT(painter.isActive());
        painter.fillRect(0, 0, 1920, 1080, Qt::white);
        painter.setFont(CorvaneStyle::font(24));
        painter.setPen(Qt::black);
        // 24 rows are drawn 38 px apart from y = 50, so the last row spans 924 to 962, inside the
        // 1080-pixel height.
        for (int n = 0; n < 24; ++n) {
            const QString row = QString::fromUtf8("Synthetic project row " + std::to_string(n) +
                                                  ": Account status = Pending. Prüfen bis Freitag.");
            // The row's top edge at y = 50 + 38n, as text is laid out from its line's top.
            painter.drawText(QRectF(50, 50 + 38 * n, 1870, 38), Qt::AlignLeft | Qt::AlignTop, row);
        }
    }
    QtJpegEncoder reference;
    // The reference at quality 0.85 and full size is the size the compact encoding must beat.
    const QByteArray textReference = reference.encode(canvas, 0.85);
    CHECK_THAT(!textReference.isEmpty());
    const QByteArray textCompact = MUST(ScreenshotEncoding::encode(canvas));
    const QImage textDecoded = QImage::fromData(textCompact, "JPEG");
    CHECK_THAT(!textDecoded.isNull());
    CHECK_THAT(textDecoded.width() >= 1280 && textDecoded.width() <= 1920);
    CHECK_THAT(textDecoded.height() >= 1);
    CHECK_THAT(textCompact.size() < textReference.size());
    CHECK_THAT(textCompact.size() <= 200000);

    // Incompressible detail: every pixel's colour from a fixed linear congruential generator.
    std::uint32_t state = 17;
    // Rows are addressed through bytesPerLine, since a row may be padded beyond 4 × 1920 bytes.
    uchar* bits = canvas.bits();
    const qsizetype rowBytes = canvas.bytesPerLine();
    for (int y = 0; y < 1080; ++y) {
        for (int x = 0; x < 1920; ++x) {
            uchar* pixel = bits + y * rowBytes + 4 * x;
            for (int channel = 0; channel < 3; ++channel) {
                // Seeded with 17, so every run paints the same canvas. Each colour channel takes
                // the top 8 bits of the next state, and alpha stays opaque.
                state = state * 1664525u + 1013904223u;
                pixel[channel] = static_cast<uchar>(state >> 24);
            }
            pixel[3] = 255;
        }
    }
    const QByteArray detailReference = reference.encode(canvas, 0.85);
    CHECK_THAT(!detailReference.isEmpty());
    const QByteArray detailCompact = MUST(ScreenshotEncoding::encode(canvas));
    CHECK_THAT(detailCompact.size() <= 200000);
    const QImage detailDecoded = QImage::fromData(detailCompact, "JPEG");
    CHECK_THAT(!detailDecoded.isNull());
    CHECK_THAT(detailDecoded.width() >= 1 && detailDecoded.width() <= 1920 && detailDecoded.height() >= 1);
    CHECK_THAT(detailDecoded.width() <= 1919);  // the encoder had to scale it down

    // Never creates the folder: a storage root without "logs" fails here.
    MUST(platform::fs::writeFile(storageURL() / "logs" / "synthetic-screenshot-text.jpg",
                                 std::string_view(textCompact.constData(), static_cast<std::size_t>(textCompact.size()))));
    // The measured sizes go into an emitted event; "limit" and "maxBytes" are written as fixed
    // literals.
    emit(nlohmann::json{{"event", "screenshot-encoding-check"},
                        {"textOriginalBytes", textReference.size()},
                        {"textCompactBytes", textCompact.size()},
                        {"textWidth", textDecoded.width()},
                        {"detailOriginalBytes", detailReference.size()},
                        {"detailCompactBytes", detailCompact.size()},
                        {"detailWidth", detailDecoded.width()},
                        {"limit", 100},
                        {"maxBytes", 200000}});
}

// 65 one-second blocks (times 0 to 64) are appended with a non-final take after each, then the
// sealed buffer is drained. The windows must start at 0, end at 65 and join without gaps or
// overlaps. The second window opening with value 10 puts the first boundary at 10 s. A peakSamples
// of at most 192000 means no more than 12 s was ever held.
void testRollingBufferHasContinuousOwnershipAndFlushesFinalTail() {
    RollingAudio audio(false);
    std::vector<AudioWindow> windows;
    for (int i = 0; i <= 64; ++i) {
        audio.append(block(static_cast<float>(i)), i);
        if (auto window = audio.take(false)) windows.push_back(std::move(*window));
    }
    audio.seal();
    for (auto& window : drain(audio, true)) windows.push_back(std::move(window));
    CHECK_THAT(!windows.empty());
    CHECK_THAT(windows.front().lower == 0);
    CHECK_THAT(windows.back().upper == 65);
    for (std::size_t i = 0; i + 1 < windows.size(); ++i) CHECK_THAT(windows[i].upper == windows[i + 1].lower);
    CHECK_THAT(windows.size() >= 2);
    CHECK_THAT(!windows[1].samples.empty() && windows[1].samples.front() == 10);
    CHECK_THAT(audio.peakSamples() <= 192000);
    CHECK_THAT(audio.buffered() == 0);
}

// 720000 samples (45 s) at time 0 fill the buffer, and one more sample at 45 s sets the failure.
// After that, 100 further blocks change nothing, and the first window still starts with the oldest
// 0.25 samples rather than newer audio.
void testOverloadStopsAcceptingWithoutGrowingOrSilentlyReplacingAudio() {
    RollingAudio audio(false);
    audio.append(filled(720000, 0.25f), 0);
    audio.append(std::vector<float>{1.0f}, 45);
    CHECK_THAT(audio.failure().has_value());
    for (int i = 0; i < 100; ++i) audio.append(block(1.0f), 46);
    CHECK_THAT(audio.buffered() == 720000);
    const auto window = audio.take(false);
    CHECK_THAT(window && !window->samples.empty() && window->samples.front() == 0.25f);
    audio.clear();
    CHECK_THAT(audio.buffered() == 0);
}

// The second block starts at 1.5 s, half a second into the first, so the window holds 16000 + 8000
// = 24000 samples from 1.0 to 2.5 s. The overlap is not stored twice: the first second stays 1.0,
// the window ends with the second block's value, and start 16000 is the 1.0 s lower bound counted
// in samples.
void testTimestampGapsAndOverlappingCallbacks() {
    RollingAudio audio(false);
    audio.append(block(1.0f), 1.0);
    audio.append(block(2.0f), 1.5);
    const auto window = audio.take(true);
    CHECK_THAT(window.has_value());
    CHECK_THAT(window->lower == 1.0 && window->start == 16000 && window->samples.size() == 24000);
    CHECK_THAT(std::all_of(window->samples.begin(), window->samples.begin() + 16000, [](float s) { return s == 1.0f; }));
    CHECK_THAT(window->samples.back() == 2.0f);
}

// The transcript already holds "Yes," ending at 10.1. Of the four words the 10-to-21 window
// offers, only two are added, and the third entry comes from the remote stream, so a same-text
// word on another stream stays apart from the mic's.
void testBoundaryDedupKeepsNaturalRepetitionsAndSeparateStreams() {
    const auto word = [](double start, double end, const char* text, const char* speaker, const char* stream) {
        return TranscriptWord{start, end, text, speaker, false, stream, std::nullopt};
    };
    std::vector<TranscriptWord> transcript = {word(9.9, 10.1, "Yes,", "You", "mic")};
    const std::vector<TranscriptWord> words = {word(10.05, 10.2, "yes", "You", "mic"),
                                               word(10.6, 10.8, "yes", "You", "mic"),
                                               word(10.05, 10.2, "yes", "Speaker 1", "remote"),
                                               word(21.0, 21.5, "later", "You", "mic")};
    AudioWindow window;
    window.lower = 10.0;
    window.upper = 21.0;
    reconcile(words, transcript, window);
    CHECK_THAT(transcript.size() == 3);
    CHECK_THAT(transcript[2].stream == "remote");
}

// 50 fresh buffers in a row each return exactly their own two samples, so nothing carries over
// between sessions.
void testRepeatedSessionsDoNotReuseBuffers() {
    for (int i = 0; i < 50; ++i) {
        RollingAudio audio(false);
        audio.append(std::vector<float>{0.5f, 0.6f}, 0);
        const auto window = audio.take(true);
        CHECK_THAT(window && window->samples == (std::vector<float>{0.5f, 0.6f}));
        audio.clear();
        CHECK_THAT(audio.buffered() == 0);
    }
}

// The input is 9 s of 0.2, 1 s of silence and 2 s of 0.3 (192000 samples, 12 s). The first window
// ends at 9.5 s, in the middle of the silence, and the two windows together equal the input sample
// for sample.
void testSilenceBoundaryKeepsAllSamples() {
    std::vector<float> input = filled(144000, 0.2f);
    input.insert(input.end(), 16000, 0.0f);
    input.insert(input.end(), 32000, 0.3f);
    RollingAudio audio(false);
    audio.append(input, 0);
    const auto first = audio.take(false);
    CHECK_THAT(first && first->upper == 9.5);
    const auto second = audio.take(true);
    CHECK_THAT(second && second->lower == 9.5 && second->upper == 12);
    std::vector<float> joined = first->samples;
    joined.insert(joined.end(), second->samples.begin(), second->samples.end());
    CHECK_THAT(joined == input);
}

// A first block stamped 600 s buffers only its 16000 samples, without 600 s of leading silence and
// without a failure.
void testLateStreamStartsWithoutAllocatingSilence() {
    RollingAudio audio(false);
    audio.append(block(0.1f), 600);
    CHECK_THAT(audio.buffered() == 16000);
    CHECK_THAT(!audio.failure());
    const auto window = audio.take(true);
    CHECK_THAT(window && window->lower == 600 && window->upper == 601);
}

// A time of the double maximum, a NaN time, a NaN sample or an infinite sample each set the
// failure and leave nothing buffered.
void testInvalidInputCannotOverflowOrPoisonBuffers() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        float sample;
        double time;
    } cases[] = {{1.0f, std::numeric_limits<double>::max()},
                 {1.0f, nan},
                 {std::numeric_limits<float>::quiet_NaN(), 0},
                 {std::numeric_limits<float>::infinity(), 0}};
    for (const auto& c : cases) {
        RollingAudio audio(false);
        audio.append(std::vector<float>{c.sample}, c.time);
        CHECK_THAT(audio.failure().has_value());
        CHECK_THAT(audio.buffered() == 0);
    }
    RollingAudio audio(false);
    CHECK_THAT(!audio.lastCallback());
    audio.append(std::vector<float>{0.0f}, 0);
    CHECK_THAT(audio.lastCallback().has_value());  // silence still counts as a callback
}

void testShortSilenceBoundaryDoesNotTrap() {
    // All-zero inputs from 0 to 64000 samples (4 s) yield no boundary, and the call returns.
    for (std::size_t n : {0, 1, 100, 16000, 64000}) CHECK_THAT(!silenceBoundary(std::vector<float>(n, 0.0f)));
}

// With a buffer built with true, a 15 s run at time 0 first yields 0 to 11. A block at 600 s keeps
// the earlier tail, and the next take returns 11 to 15 marked final before the new segment is
// touched. The 1 s segment at 600 waits until a block at 1200 arrives, then comes out exactly as
// appended, and sealing flushes 1200 to 1201.
void testDisconnectedStreamPreservesTailsAndBoundsMemory() {
    RollingAudio a(true);
    a.append(filled(240000, 0.2f), 0);
    auto window = a.take(false);
    CHECK_THAT(window && window->lower == 0 && window->upper == 11);
    a.append(block(0.2f), 600);
    CHECK_THAT(!a.failure() && a.buffered() == 96000);
    window = a.take(false);
    CHECK_THAT(window && window->lower == 11 && window->upper == 15 && window->final);
    CHECK_THAT(!a.take(false));  // one second of the newest segment is not a window yet
    const std::vector<float> later = block(0.2f);
    a.append(later, 1200);
    window = a.take(false);
    CHECK_THAT(window && window->lower == 600 && window->upper == 601 && window->samples == later);
    a.seal();
    window = a.take(true);
    CHECK_THAT(window && window->lower == 1200 && window->upper == 1201);
    CHECK_THAT(!a.take(true));
    CHECK_THAT(a.buffered() == 0 && a.peakSamples() <= 720000);

    // Audio at a time already taken is dropped as an overlap, while later audio at 600 s is
    // accepted without a failure.
    RollingAudio b(true);
    b.append(block(0.2f), 0);
    b.take(true);
    CHECK_THAT(!b.take(false));
    b.append(block(0.2f), 0);
    CHECK_THAT(b.buffered() == 0);  // already taken: dropped as an overlap
    b.append(block(0.2f), 600);
    window = b.take(true);
    CHECK_THAT(window && window->lower == 600);
    CHECK_THAT(!b.failure());
}

// 45 one-second blocks 10 s apart fill exactly 720000 samples without failing, so the gaps take no
// space. The next sample still fails, and draining gives the 45 blocks back as 45 windows [10k,
// 10k + 1].
void testDiscontinuousStreamStillRejectsRealOverload() {
    RollingAudio audio(true);
    for (int i = 0; i < 45; ++i) audio.append(block(0.2f), 10.0 * i);
    CHECK_THAT(audio.buffered() == 720000 && !audio.failure());
    audio.append(std::vector<float>{0.2f}, 1000);
    CHECK_THAT(audio.failure().has_value());
    CHECK_THAT(audio.buffered() == 720000);
    const auto windows = drain(audio, true);
    CHECK_THAT(windows.size() == 45);
    for (std::size_t k = 0; k < windows.size(); ++k)
        CHECK_THAT(windows[k].lower == 10.0 * k && windows[k].upper == 10.0 * k + 1);
    CHECK_THAT(audio.buffered() == 0);
}

namespace {
// 90 minutes in one-second blocks while the worker stalls for the first 10 s of every minute.
void ninetyMinuteContinuity() {
    // Takes are skipped for the first 10 s of each minute, so up to 10 s of backlog builds. Each
    // window must start where the previous one ended, ownership must reach 5400, and the peak must
    // stay within 720000 samples (45 s).
    RollingAudio audio(false);
    const std::vector<float> second = block(0.2f);
    double owned = 0;
    const auto takeAll = [&](bool final) {
        while (auto window = audio.take(final)) {
            CHECK_THAT(window->lower == owned);
            owned = window->upper;
        }
    };
    for (int i = 0; i < 5400; ++i) {
        audio.append(second, i);
        CHECK_THAT(!audio.failure());
        // i % 60 below 10 is the stalled part of each minute.
        if (i % 60 >= 10) takeAll(false);
    }
    audio.seal();
    takeAll(true);
    CHECK_THAT(owned == 5400);
    CHECK_THAT(audio.peakSamples() <= 720000);
}
}  // namespace

// A second lock on the held path throws even in the owning process, and a lock on another path is
// independent. Once the owner is released, the same path locks again. The files are removed
// afterwards, with errors ignored.
void testInstanceLockReleasesAfterOwnerExits() {
    const std::filesystem::path first = scratchPath("lock-check-");
    std::filesystem::path other = first;
    other += "-other";
    auto lock = MUST(std::make_unique<InstanceLock>(first));
    MUST_THROW(InstanceLock again(first));  // held, also against this process
    auto otherLock = MUST(std::make_unique<InstanceLock>(other));
    lock.reset();
    { InstanceLock again(first); }  // free once its owner is gone
    std::error_code ignored;
    std::filesystem::remove(first, ignored);
    std::filesystem::remove(other, ignored);
    otherLock.reset();
}

// A well-formed thread id becomes a URL only for RecapDestination::t3. A missing id or a path-like
// value is refused for every destination, and the two other destinations checked refuse even the
// well-formed id.
void testRecapNavigationUsesExistingConversations() {
    const std::string thread = "12345678-1234-1234-1234-123456789abc";
    CHECK_THAT(RecapNavigation::threadURL(RecapDestination::t3, thread) ==
               std::optional<std::string>("t3://thread/12345678-1234-1234-1234-123456789abc"));
    for (const RecapDestination destination : RecapDestination::allCases()) {
        CHECK_THAT(!RecapNavigation::threadURL(destination, std::nullopt));
        CHECK_THAT(!RecapNavigation::threadURL(destination, std::string("../new?prompt=private")));
    }
    CHECK_THAT(!RecapNavigation::threadURL(RecapDestination::claude, thread));
    CHECK_THAT(!RecapNavigation::threadURL(RecapDestination::chatgpt, thread));
}

void testTranscriptionModeDefaultsAndPersistence() {
    // Each run gets a fresh domain named with a UUID, so no earlier value is read; the domain is
    // removed at the end.
    const std::string domain = "app.corvane.transcription-check." + platform::makeUuidString();
    const std::unique_ptr<Settings> defaults = MUST(Settings::suite(domain));
    CHECK_THAT(loadTranscriptionMode(*defaults) == TranscriptionMode::standard);
    MUST(defaults->setString("transcriptionMode", "frontier"));
    CHECK_THAT(loadTranscriptionMode(*defaults) == TranscriptionMode::frontier);
    MUST(defaults->setString("transcriptionMode", "standard"));
    CHECK_THAT(loadTranscriptionMode(*defaults) == TranscriptionMode::standard);
    // An unrecognised stored value reads as standard.
    MUST(defaults->setString("transcriptionMode", "unknown-future-model"));
    CHECK_THAT(loadTranscriptionMode(*defaults) == TranscriptionMode::standard);
    MUST(Settings::removePersistentDomain(domain));
}

// Six mic words are aligned against seven-word text in which "new" is inserted and "Monday."
// becomes "Friday.". The output joins back to the text, and "microphone" keeps its 3.0 start
// exactly. The inserted and changed words are uncertain with approximate timing, starts never go
// backwards, and speaker and stream are kept. The "Yes, yes" case checks that repeated words keep
// their own times, 0 and 1.
void testFrontierAlignmentPreservesOrderAndMarksChangedWords() {
    const auto mic = [](const char* text, double start) {
        return TranscriptWord{start, start + 0.8, text, "You", false, "mic", std::nullopt};
    };
    const std::vector<TranscriptWord> words = {mic("We", 0),         mic("test", 1), mic("the", 2),
                                               mic("microphone", 3), mic("on", 4),   mic("Monday.", 5)};
    const std::string text = "We test the new microphone on Friday.";
    const auto aligned = FrontierAlignment::align(text, words);
    CHECK_THAT(aligned.has_value());
    std::string joined;
    for (const auto& w : *aligned) joined += (joined.empty() ? "" : " ") + w.text;
    CHECK_THAT(joined == text);
    CHECK_THAT(aligned->size() >= 5);
    CHECK_THAT((*aligned)[4].start == 3.0 && (*aligned)[4].approximateTiming != true);
    CHECK_THAT((*aligned)[3].uncertain && (*aligned)[3].approximateTiming == true);
    CHECK_THAT(aligned->back().uncertain && aligned->back().approximateTiming == true);
    for (std::size_t i = 0; i < aligned->size(); ++i) {
        const auto& w = (*aligned)[i];
        CHECK_THAT(w.end >= w.start && w.speaker == "You" && w.stream == "mic");
        if (i > 0) CHECK_THAT(w.start >= (*aligned)[i - 1].start);
    }

    const auto remote = [](const char* text, double start) {
        return TranscriptWord{start, start + 0.8, text, "Remote unknown", true, "remote", std::nullopt};
    };
    const auto repeated = FrontierAlignment::align(
        "Yes, yes, we agreed.", {remote("yes", 0), remote("yes", 1), remote("we", 2), remote("agreed", 3)});
    CHECK_THAT(repeated && repeated->size() == 4);
    CHECK_THAT((*repeated)[0].start == 0.0 && (*repeated)[1].start == 1.0);

    // Reconciling the aligned words in windows 0 to 4 and 4 to 6 rebuilds the aligned list
    // exactly, so each word lands in one window only.
    std::vector<TranscriptWord> transcript;
    AudioWindow window;
    window.lower = 0;
    window.upper = 4;
    reconcile(*aligned, transcript, window);
    window.lower = 4;
    window.upper = 6;
    reconcile(*aligned, transcript, window);
    CHECK_THAT(transcript == *aligned);
}

// Alignment refuses text unrelated to the words, empty text and an empty word list. Language
// detection names en or de for single-language text and nothing for mixed or empty text.
void testFrontierRejectsUnrelatedTextAndMixedLanguages() {
    const std::vector<TranscriptWord> single = {TranscriptWord{0, 1.0, "Microphone", "You", false, "mic", std::nullopt}};
    CHECK_THAT(!FrontierAlignment::align("Unrelated invented words", single));
    CHECK_THAT(!FrontierAlignment::align("", single));
    CHECK_THAT(!FrontierAlignment::align("Microphone", {}));
    CHECK_THAT(FrontierAlignment::language("We agreed to test the microphone on Friday.") ==
               std::optional<std::string>("en"));
    CHECK_THAT(FrontierAlignment::language("Wir testen das Mikrofon am Freitag. Anna schreibt den Bericht.") ==
               std::optional<std::string>("de"));
    CHECK_THAT(!FrontierAlignment::language(
        "We agreed to test the microphone on Friday. Anna schreibt den Bericht am Freitag."));
    CHECK_THAT(!FrontierAlignment::language(""));
}

// root does not exist, so asking for frontier must throw, leave the mode at standard with the
// model hub offline, and create nothing at root. symlink_status also catches a dangling link.
// Switching to standard still succeeds.
void testMissingFrontierLeavesStandardActiveAndOffline() {
    // The processor's operations block, so they run here on the runner's worker, never on the main thread.
    const std::filesystem::path root = scratchPath("missing-model-");
    CHECK_THAT(!std::filesystem::exists(root));
    SpeechProcessor processor(root);
    MUST_THROW(processor.setMode(TranscriptionMode::frontier, false));
    CHECK_THAT(processor.mode() == TranscriptionMode::standard);
    CHECK_THAT(sonavex::ModelHub::offlineMode());
    std::error_code error;
    CHECK_THAT(!std::filesystem::exists(std::filesystem::symlink_status(root, error)));
    MUST(processor.setMode(TranscriptionMode::standard, false));
    CHECK_THAT(processor.mode() == TranscriptionMode::standard);
    CHECK_THAT(sonavex::ModelHub::offlineMode());
}

namespace {
// renamedHeadset shares the headset's uid under a new id and name, as after a reconnection.
const MicrophoneDevice headset{10, "headset", "Headset"};
const MicrophoneDevice builtin{20, "builtin", "Built-in microphone"};
const MicrophoneDevice renamedHeadset{99, "headset", "Renamed headset"};
}  // namespace

// The stored preference loads and matches by uid alone. The headset comes first while present,
// only builtin remains without it, and renamedHeadset (id 99) is still recognised. With default 99
// it is the only candidate, being both preferred and default. Once both keys are removed, the
// preference follows the default only.
void testMicrophonePreferenceSurvivesDisconnectsAndNewDeviceIDs() {
    using Devices = std::vector<MicrophoneDevice>;
    const std::string domain = "app.corvane.microphone-check." + platform::makeUuidString();
    const std::unique_ptr<Settings> defaults = MUST(Settings::suite(domain));
    MUST(defaults->setString(MicrophonePreference::uidKey, "headset"));
    MUST(defaults->setString(MicrophonePreference::nameKey, "Headset"));
    MicrophonePreference preference = MicrophonePreference::load(*defaults);
    CHECK_THAT((MicrophoneSnapshot{{headset, builtin}, 20}.candidates(preference) == Devices{headset, builtin}));
    CHECK_THAT((MicrophoneSnapshot{{builtin}, 20}.candidates(preference) == Devices{builtin}));
    const MicrophonePreference again = MicrophonePreference::load(*defaults);
    CHECK_THAT(again.uid == preference.uid && again.name == preference.name);
    const Devices listC = {builtin, renamedHeadset};
    CHECK_THAT((MicrophoneSnapshot{listC, 20}.candidates(preference) == Devices{renamedHeadset, builtin}));
    CHECK_THAT((MicrophoneSnapshot{listC, 99}.candidates(preference) == Devices{renamedHeadset}));
    MUST(defaults->remove(MicrophonePreference::uidKey));
    MUST(defaults->remove(MicrophonePreference::nameKey));
    preference = MicrophonePreference::load(*defaults);
    CHECK_THAT(!preference.uid);
    CHECK_THAT((MicrophoneSnapshot{listC, 99}.candidates(preference) == Devices{renamedHeadset}));
    CHECK_THAT((MicrophoneSnapshot{listC, 20}.candidates(preference) == Devices{builtin}));
    MUST(Settings::removePersistentDomain(domain));
}

// preferred fails at 100, so its wait ends at 105; fallback fails at 104 and waits until 109. At
// 104 nothing is offered, at 105 only preferred, and at 109 both.
void testMicrophoneFallbackRetriesUnavailableDevices() {
    using Devices = std::vector<MicrophoneDevice>;
    const MicrophoneDevice preferred{10, "preferred", "Same name"};
    const MicrophoneDevice fallback{20, "fallback", "Same name"};
    const MicrophoneDevice other{30, "other", "Other microphone"};
    MicrophonePreference preference;
    preference.uid = "preferred";
    const MicrophoneSnapshot snapshot{{preferred, fallback, other}, 20};
    MicrophoneRouting routing;
    routing.failed(preferred, 100);
    CHECK_THAT((routing.candidates(snapshot, preference, 104) == Devices{fallback}));
    routing.failed(fallback, 104);
    CHECK_THAT(routing.candidates(snapshot, preference, 104).empty());
    CHECK_THAT((routing.candidates(snapshot, preference, 105) == Devices{preferred}));
    CHECK_THAT((routing.candidates(snapshot, preference, 109) == Devices{preferred, fallback}));
    // A device that is neither the preferred one nor the default is never chosen, even alone.
    CHECK_THAT(routing.candidates(MicrophoneSnapshot{{other}, 20}, preference, 110).empty());
    CHECK_THAT(routing.candidates(MicrophoneSnapshot{{}, 20}, preference, 111).empty());
}

// Six failures in a row wait 5, 10, 20, 40, 60 and 60 s. 0.1 s before each wait ends only the
// fallback is offered, and at its end both are. forget resets the count, so the next failure waits
// only 5 s. The routing state never changes the snapshot's own candidates.
void testMicrophoneRetriesBackOffWhileFallbackStaysAvailable() {
    using Devices = std::vector<MicrophoneDevice>;
    const MicrophoneDevice preferred{10, "preferred", "Headset"};
    const MicrophoneDevice fallback{20, "fallback", "Built-in"};
    MicrophonePreference preference;
    preference.uid = "preferred";
    const MicrophoneSnapshot snapshot{{preferred, fallback}, 20};
    MicrophoneRouting routing;
    double t = 100;
    for (double delay : {5, 10, 20, 40, 60, 60}) {
        routing.failed(preferred, t);
        t += delay;
        CHECK_THAT((routing.candidates(snapshot, preference, t - 0.1) == Devices{fallback}));
        CHECK_THAT((routing.candidates(snapshot, preference, t) == Devices{preferred, fallback}));
    }
    routing.forget(preferred);
    routing.failed(preferred, t);
    CHECK_THAT((routing.candidates(snapshot, preference, t + 5) == Devices{preferred, fallback}));
    CHECK_THAT((snapshot.candidates(preference) == Devices{preferred, fallback}));
}

// The feed ignores audio before install, yet still reports receiving. After install, the block at
// host time 100 with epoch 100 lands at meeting time 0, and a block after close adds nothing
// (16000 buffered). The replacement's block at 103 lands at 3 s, giving 64000 samples with 1 to 3
// s zero-filled, so meeting time is kept across the switch. After seal, the replacement's audio is
// refused.
void testMicrophoneReplacementRejectsLateAudioAndKeepsMeetingTime() {
    RollingAudio audio(false);
    const auto pcm = AudioPcmBuffer::make(*AudioFormat::standard(16000, 1), 16000);
    CHECK_THAT(pcm != nullptr);
    pcm->setFrameLength(16000);
    std::fill(pcm->floatChannelData()[0], pcm->floatChannelData()[0] + 16000, 0.2f);
    MicrophoneFeed old;
    MicrophoneFeed replacement;
    MUST(old.append(*pcm, 100, 100, audio));
    CHECK_THAT(audio.buffered() == 0);
    CHECK_THAT(old.status(old.now()).receiving);  // an inactive feed still notices callbacks
    old.install();
    MUST(old.append(*pcm, 100, 100, audio));
    old.close();
    MUST(old.append(*pcm, 101, 100, audio));
    CHECK_THAT(audio.buffered() == 16000);
    replacement.install();
    MUST(replacement.append(*pcm, 103, 100, audio));
    CHECK_THAT(audio.buffered() == 64000);
    const auto window = audio.take(true);
    CHECK_THAT(window && window->start == 0 && window->upper == 4.0 && window->samples.size() >= 48000);
    CHECK_THAT(std::all_of(window->samples.begin() + 16000, window->samples.begin() + 48000,
                           [](float s) { return s == 0; }));
    CHECK_THAT(std::any_of(window->samples.end() - 16000, window->samples.end(), [](float s) { return s > 0; }));
    audio.seal();
    MUST(replacement.append(*pcm, 104, 100, audio));
    CHECK_THAT(audio.buffered() == 0);
    replacement.close();
}

namespace {
// Decodes the packet with `clock` and appends it through the feed, unless the buffer is sealed or the feed closed.
void deliver(const std::shared_ptr<SampleBuffer>& packet, const SynchronisationClock* clock, double epoch,
             MicrophoneFeed& feed, RollingAudio& audio) {
    // A closed feed or a sealed buffer returns before decoding, so even an invalid packet then
    // raises nothing.
    if (audio.sealed() || feed.closed()) return;
    const MicrophonePacket decoded = MicrophonePacket::decode(packet, clock);
    feed.append(*decoded.buffer, decoded.hostTime, epoch, audio);
}
}  // namespace

// Four 0.1 s packets at host times 100, 100.1, 100.2 and 100.3 use differing rates, channel
// counts, layouts and sample types. Each decodes to its own format and to a host time within 10
// µs. With epoch 100 they make one window from 0 to about 0.4 s.
void testNativeMicrophonePacketsFollowFormatChangesAndHostTime() {
    const SynchronisationClock* host = SynchronisationClock::host().get();
    MicrophoneFeed feed;
    feed.install();
    RollingAudio audio(true);
    const struct {
        double rate;
        std::uint32_t channels;
        bool interleaved;
        CommonFormat format;
    } rows[] = {{48000, 2, true, CommonFormat::pcmFloat32},
                {24000, 1, false, CommonFormat::pcmInt16},
                {44100, 2, true, CommonFormat::pcmInt16},
                {16000, 1, false, CommonFormat::pcmFloat32}};
    int i = 0;
    for (const auto& row : rows) {
        const double at = 100 + i / 10.0;
        const auto packet = MUST(microphonePacket(row.rate, row.channels, row.interleaved, row.format, at));
        const MicrophonePacket decoded = MUST(MicrophonePacket::decode(packet, host));
        CHECK_THAT(decoded.buffer->format().sampleRate() == row.rate);
        CHECK_THAT(decoded.buffer->format().channelCount() == row.channels);
        CHECK_THAT(std::fabs(decoded.hostTime - at) < 0.00001);
        MUST(deliver(packet, host, 100, feed, audio));
        ++i;
    }
    const auto window = audio.take(true);
    CHECK_THAT(window && window->lower == 0 && std::fabs(window->upper - 0.4) <= 0.01);
    CHECK_THAT(std::any_of(window->samples.begin(), window->samples.end(), [](float s) { return s > 0.1f; }));
    CHECK_THAT(!audio.failure());
    feed.close();
}

// A null clock makes deliver throw and a negative presentation time makes decode throw, and
// neither buffers anything. After one good packet the count holds while a closed feed, an
// invalidated packet and a sealed buffer each add nothing.
void testNativeMicrophonePacketsRejectInvalidClocksAndLateData() {
    const SynchronisationClock* host = SynchronisationClock::host().get();
    const auto packet = MUST(microphonePacket(48000, 2, false, CommonFormat::pcmFloat32, 100));
    RollingAudio audio(false);
    CHECK_THAT(!audio.sealed());
    MicrophoneFeed feed;
    feed.install();
    MUST_THROW(deliver(packet, nullptr, 100, feed, audio));
    CHECK_THAT(audio.buffered() == 0);
    const auto early = MUST(microphonePacket(16000, 1, false, CommonFormat::pcmFloat32, -1.0));
    MUST_THROW(MicrophonePacket::decode(early, host));
    CHECK_THAT(audio.buffered() == 0);
    MUST(deliver(packet, host, 100, feed, audio));
    const std::int64_t held = audio.buffered();
    CHECK_THAT(held > 0);
    feed.close();
    MUST(deliver(packet, host, 99, feed, audio));
    CHECK_THAT(audio.buffered() == held);
    packet->invalidate();
    MUST_THROW(MicrophonePacket::decode(packet, host));
    CHECK_THAT(audio.buffered() == held);
    MUST(deliver(packet, host, 100, feed, audio));  // skipped: the feed is closed
    CHECK_THAT(audio.buffered() == held);
    audio.seal();
    MUST(deliver(packet, host, 100, feed, audio));  // skipped: the buffer is sealed
    CHECK_THAT(audio.buffered() == held);
}

// A submission with a 0.05 s time-out blocks on the gate, and its completion reports a time-out
// exactly once while the operation is still running. Meanwhile 100 submissions are refused and
// their completions never run, while the main loop keeps running posted work. After release and
// cleanup the count is still 1, and the worker accepts work again. Each stage is a lambda defined
// before the stage that calls it, hence the reversed step numbers.
void testBlockedHardwareTimesOutWithoutBlockingMainActor() {
    AudioHardwareWorker worker("corvane.check.blocked-hardware");
    auto gate = std::make_shared<std::counting_semaphore<>>(0);
    auto started = std::make_shared<CheckCounter>();
    auto completed = std::make_shared<CheckCounter>();
    onMainThread(__LINE__, [&worker, gate, started, completed](Done done) {
        const std::shared_ptr<MainLoop> loop = MainLoop::application();
        // 8. The worker serves again once the blocked operation has returned.
        auto servesAgain = [&worker, loop, done] {
            const bool accepted = worker.submit<bool>(
                5, [] { return true; },
                [loop, done](std::optional<bool> value) {
                    loop->post([value, done] {
                        CHECK_THAT(value == std::optional<bool>(true));
                        done();
                    });
                });
            CHECK_THAT(accepted);
        };
        // 5 to 7. The main thread still runs work; the released operation finishes without a second completion.
        auto afterRefusals = [&worker, loop, gate, completed, servesAgain] {
            loop->post([&worker, loop, gate, completed, servesAgain] {
                const bool mainThreadRuns = true;
                CHECK_THAT(mainThreadRuns);
                gate->release();
                // cleanup's callback runs after the released operation has returned.
                worker.cleanup([loop, completed, servesAgain] {
                    loop->post([completed, servesAgain] {
                        CHECK_THAT(completed->value() == 1);
                        servesAgain();
                    });
                });
            });
        };
        // 2 to 4. The first operation blocks and times out; every later submission is refused at once.
        const bool accepted = worker.submit<bool>(
            0.05,
            [gate, started] {
                CHECK_THAT(!platform::desktop::isMainThread());
                started->increment();
                // Blocks the worker until the main thread releases the gate.
                gate->acquire();
                return true;
            },
            [loop, completed, started, &worker, afterRefusals](std::optional<bool> value) {
                completed->increment();
                loop->post([value, started, &worker, afterRefusals] {
                    CHECK_THAT(!value);
                    CHECK_THAT(started->value() == 1);
                    for (int i = 0; i < 100; ++i) {
                        const bool refused = !worker.submit<bool>(
                            5, [] { return true; },
                            [](std::optional<bool>) { fail(__LINE__, "a refused submission completed"); });
                        CHECK_THAT(refused);
                    }
                    afterRefusals();
                });
            });
        CHECK_THAT(accepted);
    });
}

// The microphone preparation blocks on the gate and times out after 0.05 s. stop is called twice,
// the second call nested in the first's completion, and must finish within 1 s while the worker is
// still blocked. It must seal both buffers so that later appends are refused. After release and
// the microphone worker's cleanup, the late append from the released operation has left the buffer
// empty.
void testStopSealsBuffersWhileHardwareCleanupIsBlocked() {
    auto gate = std::make_shared<std::counting_semaphore<>>(0);
    onMainThread(__LINE__, [gate](Done done) {
        const std::shared_ptr<MainLoop> loop = MainLoop::application();
        const std::shared_ptr<Capture> capture = Capture::make(std::nullopt, true);
        const std::shared_ptr<RollingAudio> mic = capture->mic;
        capture->prepareMicrophone(
            0.05,
            [gate, mic] {
                gate->acquire();
                mic->append(std::vector<float>{0.9f}, 2.0);
                return true;
            },
            [capture, loop, gate, done](std::optional<bool> answer) {
                CHECK_THAT(!answer);
                capture->mic->append(std::vector<float>{0.1f, 0.2f}, 0);
                capture->remote->append(std::vector<float>{0.3f, 0.4f}, 0);
                const double began = platform::systemClock().monotonicSeconds();
                capture->stop([capture, loop, gate, done, began] {
                    capture->stop([capture, loop, gate, done, began] {
                        CHECK_THAT(platform::systemClock().monotonicSeconds() - began < 1);
                        CHECK_THAT(capture->mic->sealed() && capture->remote->sealed());
                        capture->mic->append(std::vector<float>{0.5f}, 1.0);
                        capture->remote->append(std::vector<float>{0.6f}, 1.0);
                        // Two samples each, those appended before stop; the appends after sealing
                        // were refused.
                        CHECK_THAT(capture->mic->buffered() == 2 && capture->remote->buffered() == 2);
                        CHECK_THAT(capture->mic->take(true).has_value());
                        CHECK_THAT(capture->remote->take(true).has_value());
                        gate->release();
                        AudioHardwareWorker::microphone().cleanup([capture, loop, done] {
                            loop->post([capture, done] {
                                CHECK_THAT(capture->mic->buffered() == 0);  // the late append was refused
                                done();
                            });
                        });
                    });
                });
            });
    });
}

// step records each check's name before running it, so a failure message names it. Any failing
// check ends the process, so passed counts only completed checks and must equal stepCount at the
// end.
void run() {
    int passed = 0;
    const auto step = [&passed](const char* name, void (*check)()) {
        currentCheck = name;
        check();
        ++passed;
    };
#define CORE_STEP(check) step(#check, check)
    CORE_STEP(testListeningPreventsIdleSleepAndReleasesAssertions);
    CORE_STEP(testKeypadLatchRejectsOrdinaryPlusAndRepeats);
    CORE_STEP(testLaptopShortcutRequiresExactModifiersAndFreshPress);
    CORE_STEP(testFnSpaceRequiresExactModifiersAndFreshPress);
    CORE_STEP(testScreenshotEncodingPreservesTextAndBoundsDetailedImages);
    CORE_STEP(testRollingBufferHasContinuousOwnershipAndFlushesFinalTail);
    CORE_STEP(testOverloadStopsAcceptingWithoutGrowingOrSilentlyReplacingAudio);
    CORE_STEP(testTimestampGapsAndOverlappingCallbacks);
    CORE_STEP(testBoundaryDedupKeepsNaturalRepetitionsAndSeparateStreams);
    CORE_STEP(testRepeatedSessionsDoNotReuseBuffers);
    CORE_STEP(testSilenceBoundaryKeepsAllSamples);
    CORE_STEP(testLateStreamStartsWithoutAllocatingSilence);
    CORE_STEP(testInvalidInputCannotOverflowOrPoisonBuffers);
    CORE_STEP(testShortSilenceBoundaryDoesNotTrap);
    // The continuity check is given a name instead of its function name.
    step("90-minute continuity", ninetyMinuteContinuity);
    CORE_STEP(testInstanceLockReleasesAfterOwnerExits);
    CORE_STEP(testRecapNavigationUsesExistingConversations);
    CORE_STEP(testMicrophonePreferenceSurvivesDisconnectsAndNewDeviceIDs);
    CORE_STEP(testMicrophoneFallbackRetriesUnavailableDevices);
    CORE_STEP(testMicrophoneReplacementRejectsLateAudioAndKeepsMeetingTime);
    CORE_STEP(testDisconnectedStreamPreservesTailsAndBoundsMemory);
    CORE_STEP(testDiscontinuousStreamStillRejectsRealOverload);
    CORE_STEP(testTranscriptionModeDefaultsAndPersistence);
    CORE_STEP(testFrontierAlignmentPreservesOrderAndMarksChangedWords);
    CORE_STEP(testFrontierRejectsUnrelatedTextAndMixedLanguages);
    CORE_STEP(testMissingFrontierLeavesStandardActiveAndOffline);
    CORE_STEP(testMicrophoneRetriesBackOffWhileFallbackStaysAvailable);
    CORE_STEP(testBlockedHardwareTimesOutWithoutBlockingMainActor);
    CORE_STEP(testStopSealsBuffersWhileHardwareCleanupIsBlocked);
    CORE_STEP(testNativeMicrophonePacketsFollowFormatChangesAndHostTime);
    CORE_STEP(testNativeMicrophonePacketsRejectInvalidClocksAndLateData);
#undef CORE_STEP
    currentCheck = "core checks";
    // A check list and a stepCount that differ fail here.
    CHECK_THAT(passed == stepCount);
    emit(nlohmann::json{{"event", "core-checks"}, {"passed", passed}});
}

// The checks run on a separate thread because onMainThread posts to the main thread and waits for
// it. The main thread runs the application loop until the runner posts exit(0), and a failing
// check ends the whole process from the runner through _exit.
int main(int argc, char** argv) {
    // The checks draw text and encode images through Qt; without a display they run offscreen.
    if (!platform::desktop::Application::displayAvailable()) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    platform::desktop::Application application(argc, argv);
    application.setAccessory();
    std::thread runner([&application] {
        run();
        platform::desktop::post([&application] { application.exit(0); });
    });
    const int status = application.run();
    runner.join();
    return status;
}

}  // namespace corvane::CoreChecks
