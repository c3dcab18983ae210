#pragma once
// The recorder's core checks (`--core-test`): about thirty deterministic checks of the core logic, driven with
// synthetic inputs through the production types, needing no models, devices, host or permissions. The runner runs
// them in one fixed order and reports {"event":"core-checks","passed":<steps completed>}. A failed assertion ends
// the process at once with a non-zero status, naming the check and its line on standard error; nothing more is
// written to standard output and nothing is cleaned up.
//
// Threads: `run()` runs on a worker while the main thread serves the application's event loop. The checks that need
// the main thread hop to it and continue through posted continuations; only the worker ever waits.

#include <cstdint>
#include <memory>
#include <mutex>

#include "Platform/audio/AudioFormat.hpp"

namespace platform::audio {
class SampleBuffer;
}

namespace corvane::CoreChecks {

/// The number of steps `run` performs.
inline constexpr int stepCount = 31;

/// Runs every check in order on the calling worker thread (never the main thread; the application's event loop
/// must be running), then emits the report. Returns only when everything passed.
void run();

/// The `--core-test` mode: makes the application object (offscreen without a display), runs `run()` on a worker
/// while the event loop runs, and returns the exit status 0 once the report is written.
int main(int argc, char** argv);

// The checks, in the order the runner calls them.
void testListeningPreventsIdleSleepAndReleasesAssertions();
void testKeypadLatchRejectsOrdinaryPlusAndRepeats();
void testLaptopShortcutRequiresExactModifiersAndFreshPress();
void testFnSpaceRequiresExactModifiersAndFreshPress();
void testScreenshotEncodingPreservesTextAndBoundsDetailedImages();
void testRollingBufferHasContinuousOwnershipAndFlushesFinalTail();
void testOverloadStopsAcceptingWithoutGrowingOrSilentlyReplacingAudio();
void testTimestampGapsAndOverlappingCallbacks();
void testBoundaryDedupKeepsNaturalRepetitionsAndSeparateStreams();
void testRepeatedSessionsDoNotReuseBuffers();
void testSilenceBoundaryKeepsAllSamples();
void testLateStreamStartsWithoutAllocatingSilence();
void testInvalidInputCannotOverflowOrPoisonBuffers();
void testShortSilenceBoundaryDoesNotTrap();
void testInstanceLockReleasesAfterOwnerExits();
void testRecapNavigationUsesExistingConversations();
void testMicrophonePreferenceSurvivesDisconnectsAndNewDeviceIDs();
void testMicrophoneFallbackRetriesUnavailableDevices();
void testMicrophoneReplacementRejectsLateAudioAndKeepsMeetingTime();
void testDisconnectedStreamPreservesTailsAndBoundsMemory();
void testDiscontinuousStreamStillRejectsRealOverload();
void testTranscriptionModeDefaultsAndPersistence();
void testFrontierAlignmentPreservesOrderAndMarksChangedWords();
void testFrontierRejectsUnrelatedTextAndMixedLanguages();
void testMissingFrontierLeavesStandardActiveAndOffline();
void testMicrophoneRetriesBackOffWhileFallbackStaysAvailable();
void testBlockedHardwareTimesOutWithoutBlockingMainActor();
void testStopSealsBuffersWhileHardwareCleanupIsBlocked();
void testNativeMicrophonePacketsFollowFormatChangesAndHostTime();
void testNativeMicrophonePacketsRejectInvalidClocksAndLateData();

/// Counts events that happen on other threads; read on the main thread.
class CheckCounter {
public:
    /// Adds one; an overflow ends the process.
    void increment();
    std::int64_t value() const;

private:
    mutable std::mutex lock_;
    std::int64_t count_ = 0;
};

/// 100 ms of a constant tone as a captured sample buffer: every 16-bit sample 6553 (about 0.2 of full scale) or every
/// float sample 0.2, `rate` / 10 frames, presented at `at` seconds (time scale 1,000,000,000). A format the platform
/// refuses, or a frame count that does not fit 32 bits, ends the process; a buffer that cannot be built throws
/// `CorvaneError::invalidAudio`.
std::shared_ptr<platform::audio::SampleBuffer> microphonePacket(double rate, std::uint32_t channels, bool interleaved,
                                                                platform::audio::CommonFormat commonFormat, double at);

}  // namespace corvane::CoreChecks
